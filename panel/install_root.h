// panel/install_root.h: the process-wide texts that every part of the panel builds on.
//
// The install root is the folder of the panel's own program, without a trailing separator; it is
// also the working folder for the whole run. Panel paths are the install root, a backslash and a
// relative part ("<root>\apache\conf\httpd.conf"); they become native paths (hx::winpath) only
// where the disk is touched. The main dialog reference is the one MyDialog, set at start-up.
//
// Thread-safety: written once during start-up on the GUI thread, read afterwards (tests set
// them in their fixtures).
#pragma once

#include <string>
#include <string_view>

namespace Nelvor::Sync {

class MyDialog;

const std::string& InstallRoot();
void SetInstallRoot(std::string root);

// The install root, a backslash and `relative`.
std::string PanelPath(std::string_view relative);

MyDialog* MainDialog();
void SetMainDialog(MyDialog* dialog);

}  // namespace Nelvor::Sync
