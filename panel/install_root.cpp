#include "panel/install_root.h"

namespace Nelvor::Sync {
namespace {
std::string g_install_root;
MyDialog* g_main_dialog = nullptr;
}  // namespace

const std::string& InstallRoot() { return g_install_root; }
void SetInstallRoot(std::string root) { g_install_root = std::move(root); }

std::string PanelPath(std::string_view relative) {
  std::string path = g_install_root;
  path += '\\';
  path += relative;
  return path;
}

MyDialog* MainDialog() { return g_main_dialog; }
void SetMainDialog(MyDialog* dialog) { g_main_dialog = dialog; }

}  // namespace Nelvor::Sync
