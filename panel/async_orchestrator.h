// panel/async_orchestrator.h: the Async row, which installs and drives the service
// HXAsyncOrchestrator of the async orchestrator.
//
// Install prepares the machine itself: the Erlang runtime under the install root, ERLANG_HOME,
// the RabbitMQ service made, configured and started with RabbitMQ's own scripts (run through
// cmd.exe in the install root's rabbitmq\sbin), a wait of up to 120 s for RabbitMQ's
// management page, and htdocs\config\queue.php from its template; then it runs
// "tools\hx-setup-cli.exe setup async". Start and Stop run "hx-setup-cli start async" and
// "stop async" when the service is registered. The tool is judged by its exit code alone; its
// captured output only fills the failure box. Every box is a "Failed" box; nothing done before a
// failure is undone, so Install run again resumes.
//
// The management page's address is a setting (default http://127.0.0.1:15672/), and the wait
// reads its deadline from a millisecond tick source, so tests use a port and a clock of their
// own. Pauses go through the screen.
//
// Thread-safety: the GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>


namespace Nelvor::Sync {

inline constexpr char kAsyncService[] = "HXAsyncOrchestrator";
inline constexpr char kRabbitMqService[] = "RabbitMQ";
inline constexpr char kRabbitMqManagementUrl[] = "http://127.0.0.1:15672/";
// Registry views as the Windows API flags them.
inline constexpr int kRegistryView64 = 256;
inline constexpr int kRegistryView32 = 512;

// The row's handlers.
void OnAsyncOrchestratorStart();
void OnAsyncOrchestratorStop();
void OnAsyncOrchestratorInstall();
void OnAsyncOrchestratorConfig();

void InstallAsyncOrchestrator();
bool RunSetupCli(const std::string& action);
bool RunRabbitMqScript(const std::string& script, const std::string& args);
bool EnsureQueuePhp();
bool WaitForRabbitMq(int seconds);
bool ClearStaleErlsrvEntry(const std::string& service);
bool DeleteErlsrvKey(const std::string& service, int view);

// The management page that WaitForRabbitMq probes, kRabbitMqManagementUrl until set.
void SetRabbitMqManagementUrl(std::string url);
// The millisecond clock of WaitForRabbitMq's deadline; null puts the system's back.
void SetRabbitMqWaitClock(std::function<std::uint64_t()> tick);

}  // namespace Nelvor::Sync
