// misc/testing/fake_system_info.h: a SystemInfo whose answers the test sets.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "os/system_info.h"

namespace hx::testing {

class FakeSystemInfo : public hx::os::SystemInfo {
 public:
  // Folders by CSIDL number; a number without one is not found.
  std::map<int, std::string> specialFolders;
  std::string programFile = "/opt/harbex/bin/host";
  std::string programFolder = "/opt/harbex/bin";
  std::string workingFolder = "/opt/harbex";

  hx::Result<std::string> ProgramFile() override { return programFile; }
  hx::Result<std::string> ProgramFolder() override { return programFolder; }
  hx::Result<std::string> WorkingFolder() override {
    std::lock_guard lock(mutex_);
    return workingFolder;
  }
  hx::Status SetWorkingFolder(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    workingFolder = folder;
    return {};
  }
  hx::Result<std::string> SpecialFolder(int csidl) override {
    auto it = specialFolders.find(csidl);
    if (it == specialFolders.end()) return hx::Fail(hx::kNotFound, "no such folder");
    return it->second;
  }
  hx::Result<std::string> DocumentsFolder() override {
    return SpecialFolder(hx::os::kDocumentsFolder);
  }
  hx::Result<std::string> ApplicationDataFolder() override { return std::string("/data"); }
  hx::Result<std::string> ComputerName() override { return std::string("testhost"); }
  hx::Result<std::string> UserName() override { return std::string("tester"); }
  hx::Result<std::string> ProcessAccountName() override { return std::string("tester"); }
  std::string DefaultLocaleName() override { return "en-US"; }
  std::string AnsiCodePage() override { return "UTF-8"; }
  std::string OemCodePage() override { return "UTF-8"; }
  void SuppressCriticalErrorDialogs() override {}
  bool IsElevated() override { return false; }
  bool OwnsConsole() override { return false; }
  bool SetupConsole() override { return false; }
  unsigned ConsoleOutputCodePage() override { return 0; }
  bool SetConsoleOutputCodePage(unsigned) override { return false; }
  void FlushStdin() override {}

 private:
  std::mutex mutex_;
};

}  // namespace hx::testing
