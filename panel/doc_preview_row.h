// panel/doc_preview_row.h: the Document Preview row.
//
// The converter HXDocConverter.jar runs as the service `hxdocservice` under srvany.exe, which
// runs the install root's own java\bin\java.exe in the install root with the LibreOffice
// program folder as its library path; that folder is also added to the machine Path. Start
// registers the service when missing and rewrites its parameters every time (an empty
// AppParameters is written like a missing one); Stop also ends the office processes
// (soffice.bin, then soffice.exe), giving up on one that refuses to end after 3 attempts.
// Thread-safety: the GUI thread only.
#pragma once

#include <string>

namespace Nelvor::Sync {

void OnDocPreviewInstall();
void OnDocPreviewStart();
void OnDocPreviewStop();

bool InstallDocPreviewService(bool announce);
bool DetectLocalJava(std::string& home, std::string& java_exe);
void AddOfficeFolderToPath(const std::string& folder);
void KillOfficeProcesses();

inline constexpr int kOfficeKillAttempts = 3;

}  // namespace Nelvor::Sync
