// os/testing/fake_system_info.h: system information that the test sets.
//
// Every answer is a public field with a plain default ("/opt/hx/bin/program", user "tester",
// locale "en-US", ...). A special folder is looked up in `special_folders` (a number that is
// not there gives kNotFound); an empty text in any other folder or name field gives kNotFound,
// as a system without that folder or name does. SetWorkingFolder() changes `working_folder`
// without touching the process; FlushStdin() counts its calls; the console's output code page
// is `console_code_page` (0: no console, which refuses a new page).
//
// Thread-safety: set the fields before sharing the fake; the calls take one mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "os/system_info.h"

namespace hx::os::testing {

class FakeSystemInfo final : public SystemInfo {
 public:
  std::string program_file = "/opt/hx/bin/program";
  std::string working_folder = "/opt/hx/bin";
  std::map<int, std::string> special_folders = {{kDesktopFolder, "/home/tester/Desktop"},
                                                {kDocumentsFolder, "/home/tester/Documents"},
                                                {kMusicFolder, "/home/tester/Music"},
                                                {kVideosFolder, "/home/tester/Videos"}};
  std::string application_data_folder = "/home/tester/.local/share";
  std::string computer_name = "hx-test-host";
  std::string user_name = "tester";
  std::string process_account_name = "tester";
  std::string locale_name = "en-US";
  std::string code_page = "UTF-8";
  bool elevated = false;
  bool owns_console = false;
  bool console_styles = true;
  unsigned console_code_page = 850;  // the console's output code page; 0: no console
  int stdin_flushes = 0;

  hx::Result<std::string> ProgramFile() override { return Text(program_file, "program file"); }
  hx::Result<std::string> ProgramFolder() override {
    std::lock_guard lock(mu_);
    const auto slash = program_file.rfind('/');
    if (slash == std::string::npos) return hx::Fail(hx::kNotFound, "no program folder");
    return slash == 0 ? std::string("/") : program_file.substr(0, slash);
  }
  hx::Result<std::string> WorkingFolder() override {
    return Text(working_folder, "working folder");
  }
  hx::Status SetWorkingFolder(const std::string& folder) override {
    std::lock_guard lock(mu_);
    working_folder = folder;
    return {};
  }
  hx::Result<std::string> SpecialFolder(int csidl) override {
    std::lock_guard lock(mu_);
    auto it = special_folders.find(csidl);
    if (it == special_folders.end() || it->second.empty())
      return hx::Fail(hx::kNotFound, "no special folder " + std::to_string(csidl));
    return it->second;
  }
  hx::Result<std::string> DocumentsFolder() override { return SpecialFolder(kDocumentsFolder); }
  hx::Result<std::string> ApplicationDataFolder() override {
    return Text(application_data_folder, "application-data folder");
  }
  hx::Result<std::string> ComputerName() override { return Text(computer_name, "computer name"); }
  hx::Result<std::string> UserName() override { return Text(user_name, "user name"); }
  hx::Result<std::string> ProcessAccountName() override {
    return Text(process_account_name, "account name");
  }
  std::string DefaultLocaleName() override { return Get(locale_name); }
  std::string AnsiCodePage() override { return Get(code_page); }
  std::string OemCodePage() override { return Get(code_page); }
  void SuppressCriticalErrorDialogs() override {}
  bool IsElevated() override { return Get(elevated); }
  bool OwnsConsole() override { return Get(owns_console); }
  bool SetupConsole() override { return Get(console_styles); }
  unsigned ConsoleOutputCodePage() override { return Get(console_code_page); }
  bool SetConsoleOutputCodePage(unsigned page) override {
    std::lock_guard lock(mu_);
    if (console_code_page == 0) return false;  // no console
    console_code_page = page;
    return true;
  }
  void FlushStdin() override {
    std::lock_guard lock(mu_);
    ++stdin_flushes;
  }

 private:
  template <class T>
  T Get(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }
  hx::Result<std::string> Text(const std::string& field, const char* what) {
    std::lock_guard lock(mu_);
    if (field.empty()) return hx::Fail(hx::kNotFound, std::string("no ") + what);
    return field;
  }

  std::mutex mu_;
};

}  // namespace hx::os::testing
