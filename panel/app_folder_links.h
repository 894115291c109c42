// panel/app_folder_links.h: the "Application Folder" and "Reset Admin Password" links.
//
// OnApplicationFolder opens the install root's htdocs folder in the file explorer; nothing is
// checked or reported. OnResetAdminPassword asks for a site ("default": the main site) and runs
// the web application's htdocs\resources\backup\resetadminpw.php with the install root's PHP,
// the site passed after "-h" unless it is exactly "default". The script's output (bytes below
// 128 only) is shown under "Completed Reset" when it exits with 0, else under "Failed" with its
// exit code. Nothing of it is logged: the output can hold the new password.
//
// When the install root contains "xampp", the panel's working folder becomes the part of it
// before that text, for the rest of the run.
//
// Thread-safety: the GUI thread only; the script runs synchronously, without a time limit.
#pragma once

#include <string>

namespace Nelvor::Sync {

void OnApplicationFolder();
void OnResetAdminPassword();

// The text that a program wrote on `output` while it wrote `error` too, both read to their ends
// together so that neither can stall the program; bytes from 128 up are dropped, the error
// output is discarded. Descriptors are read ends of pipes.
std::string DrainOutputDiscardingErrors(int output, int error);

}  // namespace Nelvor::Sync
