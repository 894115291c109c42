#include "panel/database_row.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "os/file_replace.h"
#include "panel/handler_steps.h"
#include "panel/install_root.h"
#include "panel/panel_log.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;

constexpr char kService[] = "MongoDB";
constexpr RowKey kRow = RowKey::Database;

std::string Folder() { return PanelPath("mongodb\\bin"); }
std::string Program() { return "\"" + PanelPath("mongodb\\bin\\mongod.exe") + "\""; }
std::string ConfigFile() { return PanelPath("mongodb\\bin\\mongodb.conf"); }

// The database folder, absolute against the working folder, in native form.
std::string AbsoluteFolder() {
  std::error_code ec;
  fs::path folder =
      fs::absolute(hx::compat::Utf8Path(hx::winpath::ToNative(Folder())), ec).lexically_normal();
  std::string text = hx::compat::Utf8String(folder);
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

void KillDatabaseProcess() {
  EndFirstProcess("mongod.exe", "Failed to Stop MongoDB");
  std::error_code ec;
  const std::string lock = hx::winpath::ToNative(PanelPath("mongodb\\bin\\data\\mongod.lock"));
  if (fs::exists(hx::compat::Utf8Path(lock), ec)) fs::remove(hx::compat::Utf8Path(lock), ec);
}

void MakeDatabasePathsAbsolute() {
  const std::string folder = AbsoluteFolder();
  const std::string sep(1, fs::path::preferred_separator);
  const std::string file = folder + sep + "mongodb.conf";
  std::error_code ec;
  if (!fs::exists(hx::compat::Utf8Path(file), ec)) return;
  std::ifstream in(hx::compat::Utf8Path(file), std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::pair<std::string, std::string> kRewrites[] = {
      {"dbpath=data", "dbpath=" + folder + sep + "data"},
      {"logpath=log\\mongodb.log", "logpath=" + folder + sep + "log" + sep + "mongodb.log"},
      {"dbPath: data", "dbPath: " + folder + sep + "data"},
      {"path: log\\mongodb.log", "path: " + folder + sep + "log" + sep + "mongodb.log"},
  };
  for (const auto& [from, to] : kRewrites) ReplaceAll(text, from, to);
  if (!hx::os::ReplaceFileContent(file, text)) PanelLogger().trace("Cannot write " + file);
}

void OnDatabaseStart() {
  WaitAndDisable(kRow);
  SafeYield();
  KillDatabaseProcess();
  if (IsServiceRegistered(kService)) {
    if (!StartServiceBusy(kService))
      ShowBox("Failed",
              "Failed to Start MongoDB running as service, check db and log paths are absolute");
    return;
  }
  if (!SetWorkingFolder(Folder())) return;
  try {
    (void)LaunchProcess(Program(), {"--config", "mongodb.conf"}, nullptr, nullptr, nullptr, "");
  } catch (...) {
    ShowBox("Failed", "Failed to Start MongoDB");
  }
  (void)SetWorkingFolderToRoot();
}

void OnDatabaseStop() {
  if (IsServiceRegistered(kService)) {
    (void)StopServiceBusy(kService);
    return;
  }
  KillDatabaseProcess();
  WaitAndDisable(kRow);
}

void OnDatabaseInstall() {
  if (IsServiceRegistered(kService)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  KillDatabaseProcess();
  SafeYield();
  if (!SetWorkingFolder(Folder())) return;
  MakeDatabasePathsAbsolute();
  const std::string config =
      AbsoluteFolder() + std::string(1, fs::path::preferred_separator) + "mongodb.conf";
  (void)RunRegistrationStep([&] {
    LaunchProcess(Program(), {"--config", "\"" + config + "\"", "--install"}, nullptr, nullptr,
                  nullptr, "")
        .Wait();
    return true;
  });
  if (!SetWorkingFolderToRoot()) return;
  FinalInstallCheck(kService);
}

void OnDatabaseConfig() { OpenConfigLink(ConfigFile()); }

}  // namespace Nelvor::Sync
