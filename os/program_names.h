// os/program_names.h: the names of this system's programs on this machine.
//
// The system's stored data, command lines and messages name programs by their Windows file names
// ("C:\hx\HX-NSS_Maestro.exe", "hxsched.exe"). On POSIX the programs are built under other names,
// so one table says which: HX-NSS_Maestro.exe is maestro, HX-EventsApi.exe is messenger, and
// HX-Orchestrator.exe, hx-setup-cli.exe, hxsched.exe and hxntfs.exe lose their ".exe". The table
// is used wherever a Windows-form program path becomes a native path, and wherever a running
// process is looked for by its image name. Every other name stays as it is, so the stand-ins of
// outside programs keep their Windows names (httpd.exe, nssm.exe, mongod.exe).
//
// The table's names are matched without regard to case, as Windows matches file names; a name
// that is not in the table is returned unchanged, case included. The Windows build makes the
// programs under their Windows names (maestro and messenger as HX-NSS_Maestro.exe and
// HX-EventsApi.exe), so no name changes there.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hx::os {

// The name here of the program whose Windows file name is `windows_name`
// ("HX-NSS_Maestro.exe" gives "maestro", "httpd.exe" gives "httpd.exe").
std::string NativeProgramName(std::string_view windows_name);

// A Windows-form program path as a path of this machine: the separators as winpath::ToNative
// makes them, and the last name through NativeProgramName
// ("\opt\hx\HX-EventsApi.exe" gives "/opt/hx/messenger"). A bare name stays bare.
std::string NativeProgramPath(std::string_view windows_path);

}  // namespace hx::os
