#include "panel/doc_preview_row.h"

#include <Poco/Exception.h>

#include <filesystem>

#include "os/registry_store.h"
#include "panel/content_search_row.h"
#include "panel/install_root.h"
#include "panel/os_exceptions.h"
#include "panel/panel_log.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

using hx::os::RegistryAccess;

constexpr char kService[] = "hxdocservice";
constexpr char kCheckPath[] = "Failed to Check System Path environment";

std::string OfficeFolder() { return PanelPath("LibreOfficePortable\\App\\LibreOffice64\\program"); }

// Writes the service's parameters; false after the "key missing" box.
bool WriteParameters(const std::string& java_exe, const std::string& office) {
  const std::string service_key = ServiceKeyPath(kService);
  auto key = PanelSystem().registry->Open(service_key, RegistryAccess::kReadWrite);
  if (!key && hx::is(key.error(), hx::kNotFound)) {
    ShowBox("Failed", "Failed to find hxdocservice Service Key in registry");
    return false;
  }
  if (!key) ThrowOsError(key.error(), "cannot open registry key", service_key);
  auto parameters = key->CreateSubKey("Parameters");
  if (!parameters) ThrowOsError(parameters.error(), "cannot create registry key", "Parameters");
  auto write = [&](const char* name, const std::string& text) {
    CheckOs(parameters->WriteString(name, text), "cannot write registry value", name);
  };
  write("AppDirectory", InstallRoot());
  write("Application", java_exe);
  // Missing, empty or edited by hand: the converter needs exactly these arguments.
  write("AppParameters", "-Djava.library.path=\"" + office + "\" -jar HXDocConverter.jar");
  const std::string at = " at HKEY_LOCAL_MACHINE\\" + service_key + "\\Parameters\\";
  PanelLogger().trace("Setting Java Library Path: " + java_exe + at + "Application");
  PanelLogger().trace("Setting Office Path: " + office + at + "AppParameters");
  PanelLogger().trace("Setting AppDirectory: " + InstallRoot() + at + "AppDirectory");
  return true;
}

}  // namespace

bool DetectLocalJava(std::string& home, std::string& java_exe) {
  home = PanelPath("java");
  java_exe = home + "\\bin\\java.exe";
  std::error_code ec;
  if (std::filesystem::exists(hx::compat::Utf8Path(hx::winpath::ToNative(java_exe)), ec)) {
    PanelLogger().trace("Detected bundled Java: " + java_exe + " Home: " + home);
    return true;
  }
  PanelLogger().trace("Failed to detect bundled java.exe at : " + java_exe +
                      " Home path detected: " + home);
  return false;
}

void AddOfficeFolderToPath(const std::string& folder) {
  auto env =
      PanelSystem().registry->Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kReadWrite);
  if (!env && hx::is(env.error(), hx::kNotFound)) {
    ShowBox("Failed", "Error! Failed to find System Environment Key in registry");
    return;
  }
  try {
    if (!env) ThrowOsError(env.error(), "cannot open registry key", hx::os::kMachineEnvironmentKey);
    auto path = env->ReadString("Path");
    if (!path && hx::is(path.error(), hx::kNotFound)) {
      PanelLogger().trace(
          "System Path Key not found in registry, not installing Libre Install Path in Path ");
      return;
    }
    if (!path) ThrowOsError(path.error(), "cannot read registry value", "Path");
    PanelLogger().trace("Found: System Path: " + *path);
    if (path->find(folder) != std::string::npos) {
      PanelLogger().trace("Found: Path OK : " + *path);
      return;
    }
    CheckOs(env->Write("Path", hx::os::RegistryValue::ExpandString(*path + ";" + folder + ";")),
            "cannot write registry value", "Path");
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", std::string(kCheckPath) + e.what());
  } catch (...) {
    ShowBox("Failed", kCheckPath);
  }
}

bool InstallDocPreviewService(bool announce) {
  std::string home, java_exe;
  if (!DetectLocalJava(home, java_exe)) {
    ShowBox("Error", "Bundled Java was not found at " + java_exe +
                         ". Please verify Harbex/XAMPP installation.");
    return false;
  }
  SafeYield();
  const std::string office = OfficeFolder();
  try {
    if (!IsServiceRegistered(kService)) {
      auto busy = PanelSystem().screen->ShowBusy("Please wait, installing Service...");
      if (!RegisterServiceProgram(kService, "Harbex Docconverter",
                                  "\"" + PanelPath("srvany.exe") + "\"")) {
        ShowBox("Failed", "Failed to Install Service ");
        return false;
      }
    }
    PanelLogger().trace("Installed Service hxdocservice..");
    if (!WriteParameters(java_exe, office)) return false;
    AddOfficeFolderToPath(office);
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", std::string("Failed to Install as service ") + e.what());
    return false;
  } catch (...) {
    ShowBox("Failed", "Failed to Install as service");
    return false;
  }
  if (announce)
    ShowBox("Success", "Installed Service OK. Make sure to add the path " + office +
                           " to office location in Settings->Misc->Preview");
  return true;
}

void OnDocPreviewInstall() {
  if (IsServiceRegistered(kService)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  (void)InstallDocPreviewService(true);
}

void OnDocPreviewStart() {
  (void)InstallDocPreviewService(false);
  if (IsServiceRegistered(kService) && !StartServiceBusy(kService))
    ShowBox("Failed", "Failed to Start Document Preview Service");
}

void OnDocPreviewStop() {
  if (!IsServiceRegistered(kService)) return;
  (void)StopServiceBusy(kService);
  KillOfficeProcesses();
}

void KillOfficeProcesses() {
  for (const char* image : {"soffice.bin", "soffice.exe"}) {
    int last_id = 0;
    int attempts = 0;
    for (;;) {
      int process_id = 0;
      if (!FindProcessByName(image, process_id)) break;
      attempts = process_id == last_id ? attempts + 1 : 1;
      last_id = process_id;
      if (attempts > kOfficeKillAttempts) {
        PanelLogger().error(std::string("Giving up on ") + image + " " +
                            std::to_string(process_id) + ": it does not end");
        break;
      }
      try {
        KillProcessById(process_id);
        PauseFor(std::chrono::milliseconds(3000));
      } catch (const Poco::Exception& e) {
        ShowBox("Failed", "Failed to Stop Doc Preview: " + e.displayText());
      } catch (...) {
        ShowBox("Failed", "Failed to Stop Doc Preview");
      }
    }
  }
  SafeYield();
}

}  // namespace Nelvor::Sync
