#include "panel/app_folder_links.h"

#include <Poco/Exception.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "os/program_names.h"
#include "os/windows_command_line.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

constexpr char kResetCaption[] = "Reset Admin Password";
constexpr char kResetPrompt[] =
    "To reset Admin Password for the main default site, specify \"default\". \r\n"
    "To reset Admin Password for a different site, specify the hostname "
    "(e.g. files.example.org)";
constexpr char kResetFailed[] = "Failed to reset admin password ";

bool ProgramExists(const std::string& panel_path) {
  std::error_code ec;
  return std::filesystem::exists(hx::compat::Utf8Path(hx::os::NativeProgramPath(panel_path)), ec);
}

// The site as one argument: empty adds nothing; white space or a double quote gets it enclosed.
std::string SiteArgument(const std::string& site) {
  if (site.find_first_of(" \t\r\n\v\"") == std::string::npos) return site;
  return hx::os::EncloseWindowsArg(site);
}

// Applies the "xampp" rule: the working folder becomes the part of the root before that text.
void EnterXamppParent() {
  const std::string& root = InstallRoot();
  const auto at = root.find("xampp");
  if (at == std::string::npos) return;
  (void)HandlerSystem().SetWorkingFolder(hx::winpath::ToNative(root.substr(0, at)));
}

}  // namespace

std::string DrainOutputDiscardingErrors(int output, int error) {
  // The errors are read and dropped on a thread of their own, so that a program that fills its
  // error pipe never stops while its output is read here.
  std::thread errors([error] {
    std::array<unsigned char, 4096> block;
    for (;;) {
      const long n = ::read(error, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  });
  std::string text;
  std::array<unsigned char, 4096> block;
  for (;;) {
    const long n = ::read(output, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long k = 0; k < n; ++k)
      if (block[static_cast<std::size_t>(k)] < 128)
        text += static_cast<char>(block[static_cast<std::size_t>(k)]);
  }
  errors.join();
  return text;
}

void OnApplicationFolder() {
  std::string folder = hx::winpath::ToNative(PanelPath("htdocs"));
  if (!folder.starts_with('/')) {
    std::error_code ec;
    folder = hx::compat::Utf8String(
        std::filesystem::absolute(hx::compat::Utf8Path(folder), ec).lexically_normal());
  }
  OpenInShell(folder);
}

void OnResetAdminPassword() {
  const auto site = PanelSystem().screen->AskText(kResetCaption, kResetPrompt, "default");
  if (!site) return;
  const std::string php = PanelPath("php\\php.exe");
  EnterXamppParent();
  if (!ProgramExists(php)) {
    ShowBox("Failed", "PHP EXE doesn't exist for Post Upgrade Steps " + php);
    return;
  }
  const std::string script = PanelPath("htdocs\\resources\\backup\\resetadminpw.php");
  std::error_code ec;
  if (!std::filesystem::exists(hx::compat::Utf8Path(hx::winpath::ToNative(script)), ec)) {
    ShowBox("Failed", "Reset Admin Password Script doesn't exist " + script);
    return;
  }
  // The script as a path of this machine (the same text on Windows).
  std::vector<std::string> args{hx::os::EncloseWindowsArg(hx::winpath::ToNative(script))};
  if (*site != "default") {
    args.emplace_back("-h");
    args.push_back(SiteArgument(*site));
  }
  try {
    Pipe output;
    Pipe error;
    ProcessHandle process = LaunchProcess("\"" + php + "\"", args, nullptr, &output, &error, "");
    const std::string text = DrainOutputDiscardingErrors(output.ReadEnd(), error.ReadEnd());
    const int exit_code = process.Wait();
    if (exit_code != 0) {
      ShowBox("Failed", kResetFailed + std::to_string(exit_code) + "\r\n\r\n" + text);
      return;
    }
    ShowBox("Completed Reset", "Reset Admin Password Completed\r\n\r\n" + text);
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", kResetFailed + std::string(e.name()));
  } catch (...) {
    ShowBox("Failed", kResetFailed);
  }
}

}  // namespace Nelvor::Sync
