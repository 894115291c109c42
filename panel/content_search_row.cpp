#include "panel/content_search_row.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <filesystem>

#include "os/registry_store.h"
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
using hx::os::RegistryView;

constexpr char kService[] = "solrservice";
constexpr char kCheckJavaHome[] = "Failed to Check JAVA_HOME environment";

hx::os::RegistryStore& Registry() { return *PanelSystem().registry; }

std::string& ProbeSetting() {
  static std::string url = kDefaultSolrProbeUrl;
  return url;
}

bool FileExists(const std::string& panel_path) {
  std::error_code ec;
  return std::filesystem::exists(hx::compat::Utf8Path(hx::winpath::ToNative(panel_path)), ec);
}

// A version subkey's name as a number: "." decimal point, "," thousands, blanks around.
bool VersionAbove(const std::string& name, double floor) {
  double value = 0;
  const std::string trimmed = Poco::trim(name);
  return !trimmed.empty() && Poco::NumberParser::tryParseFloat(trimmed, value, '.', ',') &&
         value > floor;
}

bool JavaAt(const std::string& home, const std::string& label, std::string& out_home,
            std::string& java_exe) {
  const std::string candidate = home + "\\bin\\java.exe";
  if (!FileExists(candidate)) return false;
  out_home = home;
  java_exe = candidate;
  PanelLogger().trace("Detected Java: " + label + ": " + java_exe + " Home: " + out_home);
  return true;
}

// Searches one JavaSoft root key; a root that cannot be opened or listed ends the detection.
enum class RootSearch { kFound, kNotFound, kBroken };
RootSearch SearchRoot(const std::string& root, const std::string& label, std::string& home,
                      std::string& java_exe) {
  auto exists = Registry().KeyExists(root, RegistryView::k64);
  if (!exists) {
    PanelLogger().error("Cannot open " + root + ": " + exists.error().message());
    return RootSearch::kBroken;
  }
  if (!*exists) return RootSearch::kNotFound;
  auto names = Registry().SubKeyNames(root, RegistryView::k64);
  if (!names) {
    PanelLogger().error("Cannot list " + root + ": " + names.error().message());
    return RootSearch::kBroken;
  }
  for (const auto& name : *names) {
    if (!VersionAbove(name, 1.79)) continue;
    auto key = Registry().Open(root + "\\" + name, RegistryAccess::kRead, RegistryView::k64);
    if (!key) continue;
    auto value = key->ReadString("JavaHome");
    if (!value) continue;
    if (JavaAt(*value, label, home, java_exe)) return RootSearch::kFound;
  }
  return RootSearch::kNotFound;
}

void ShowNoJava() {
  ShowBox("Error", "OpenJDK 17 Edition not found, please install OpenJDK 17 first and retry");
  OpenInShell(kOpenJdkHelpUrl);
}

bool ProbeSolr() {
  std::string body;
  return HttpGetBody(SolrProbeUrl(), body);
}

}  // namespace

const std::string& SolrProbeUrl() { return ProbeSetting(); }
void SetSolrProbeUrl(std::string url) { ProbeSetting() = std::move(url); }

std::string ServiceKeyPath(const std::string& service) {
  return "SYSTEM\\ControlSet001\\Services\\" + service;
}

bool DetectJava(std::string& home, std::string& java_exe) {
  // A key that cannot be opened, missing or refused alike, ends the detection: without it the
  // panel lacks the rights to record the Java it would find.
  auto env = Registry().Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kRead);
  if (!env) {
    ShowBox("Failed",
            "Error! Failed to find System Environment Key in registry, ensure control panel is "
            "running as an Administrator");
    return false;
  }
  try {
    auto value = env->ReadString("JAVA_HOME");
    if (!value && !hx::is(value.error(), hx::kNotFound))
      ThrowOsError(value.error(), "cannot read registry value", "JAVA_HOME");
    if (value) {
      if (JavaAt(*value, "JDK", home, java_exe)) return true;
      PanelLogger().trace("Failed to detect java.exe at : " + *value +
                          "\\bin\\java.exe Home path detected: " + *value);
    }
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", std::string(kCheckJavaHome) + e.what());
  } catch (...) {
    ShowBox("Failed", kCheckJavaHome);
  }
  for (const auto& [root, label] :
       {std::pair{"SOFTWARE\\JavaSoft\\Java Development Kit", "JDK"},
        std::pair{"SOFTWARE\\JavaSoft\\Java Runtime Environment", "JRE"}}) {
    switch (SearchRoot(root, label, home, java_exe)) {
      case RootSearch::kFound:
        return true;
      case RootSearch::kBroken:
        return false;
      case RootSearch::kNotFound:
        break;
    }
  }
  return false;
}

void SetJavaHome(const std::string& home) {
  auto env = Registry().Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kReadWrite);
  if (!env && hx::is(env.error(), hx::kNotFound)) {
    ShowBox("Failed", "Error! Failed to find System Environment Key in registry");
    return;
  }
  try {
    if (!env) ThrowOsError(env.error(), "cannot open registry key", hx::os::kMachineEnvironmentKey);
    auto value = env->ReadString("JAVA_HOME");
    if (value && *value == home) return;
    CheckOs(env->WriteString("JAVA_HOME", home), "cannot write registry value", "JAVA_HOME");
    PanelLogger().trace("Setting JAVA_HOME: " + home);
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", std::string(kCheckJavaHome) + e.what());
  } catch (...) {
    ShowBox("Failed", kCheckJavaHome);
  }
}

bool RegisterSrvanyService(const std::string& service, const std::string& display_name,
                           const std::string& app_directory, const std::string& application,
                           const std::string& app_parameters) {
  if (!RegisterServiceProgram(service, display_name, "\"" + PanelPath("srvany.exe") + "\"")) {
    ShowBox("Failed", "Failed to Install Service ");
    return false;
  }
  auto key = Registry().Open(ServiceKeyPath(service), RegistryAccess::kReadWrite);
  if (!key && hx::is(key.error(), hx::kNotFound)) {
    ShowBox("Failed", "Failed to find " + service + " Service Key in registry");
    return false;
  }
  if (!key) ThrowOsError(key.error(), "cannot open registry key", ServiceKeyPath(service));
  auto parameters = key->CreateSubKey("Parameters");
  if (!parameters) ThrowOsError(parameters.error(), "cannot create registry key", "Parameters");
  CheckOs(parameters->WriteString("AppDirectory", app_directory), "cannot write registry value",
          "AppDirectory");
  CheckOs(parameters->WriteString("Application", application), "cannot write registry value",
          "Application");
  CheckOs(parameters->WriteString("AppParameters", app_parameters), "cannot write registry value",
          "AppParameters");
  return true;
}

void OnContentSearchInstall() {
  std::string home, java_exe;
  if (!DetectJava(home, java_exe)) {
    ShowNoJava();
    return;
  }
  SetJavaHome(home);
  if (IsServiceRegistered(kService)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  try {
    bool registered = false;
    {
      SafeYield();
      auto busy = PanelSystem().screen->ShowBusy("Please wait, installing Service...");
      registered = RegisterSrvanyService(kService, "Harbex Solr Server", PanelPath("solr\\bin"),
                                         PanelPath("solr\\bin\\solr.cmd"), "start -f");
      if (registered) {
        PanelLogger().trace("Setting Solr Params: AppDir: " + InstallRoot());
        SetJavaHome(home);
      }
    }
    if (registered) ShowBox("Success", "Installed Service OK. Enable Content Search from Admin");
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", std::string("Failed to Install as service ") + e.what());
  } catch (...) {
    ShowBox("Failed", "Failed to Install as service");
  }
}

void OnContentSearchStart() {
  std::string home, java_exe;
  if (!DetectJava(home, java_exe)) {
    ShowNoJava();
    return;
  }
  SetJavaHome(home);
  if (!IsServiceRegistered(kService)) return;
  if (!StartServiceBusy(kService)) ShowBox("Failed", "Failed to Start Content Search Service");
  PauseFor(std::chrono::milliseconds(10000));
  if (!ProbeSolr()) ShowBox("Failed", "Failed to start service");
}

void RunSolrStopAll() {
  try {
    (void)LaunchProcess("\"" + PanelPath("solr\\bin\\solr.cmd") + "\"", {"stop", "-all"}, nullptr,
                        nullptr, nullptr, "");
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", std::string("Failed to stop Content Search ") + e.what());
  } catch (...) {
    ShowBox("Failed", "Failed to stop Content Search");
  }
}

void OnContentSearchStop() {
  if (!IsServiceRegistered(kService)) return;
  (void)StopServiceBusy(kService);
  RunSolrStopAll();
  PauseFor(std::chrono::milliseconds(3000));
  if (ProbeSolr())
    ShowBox("Failed", "Failed to stop Content Search, you might need to stop it manually");
}

}  // namespace Nelvor::Sync
