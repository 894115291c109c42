// panel/toolkit.h: the service and process operations that every component row shares.
//
// Free functions over the panel's facilities (panel_system.h). Each reports failure in one fixed
// way, which the handlers rely on:
//   IsServiceRegistered, QueryServiceRunning, QueryServiceStopped, RegisterServiceProgram,
//   StopServiceBusy: false, nothing shown or logged;
//   StartServiceBusy: a POCO error shows an "Error" box with its display text; false;
//   InstallNssmService: a failed wrapper run or a service that is not registered afterwards is
//   logged at error priority; false; no box;
//   LaunchProcess: throws Poco::SystemException "Cannot launch process";
//   RunCommandCapture: false, the output holds the error's display text or "Unknown error";
//   FindProcessByName, HttpGetBody, ProbeHttp: false; SetMachineEnvironment: "Failed" boxes;
//   OpenInShell, OpenInNotepad: ignored; ReadListenPort: empty text.
// Pauses and status polls go through the screen's Pause, so a test drives them without waiting.
//
// Thread-safety: the GUI thread only; every call blocks it until it returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/process_launcher.h"

namespace Nelvor::Sync {

// An anonymous pipe: a read end and a write end, closed when the pipe goes (or when handed to a
// child by LaunchProcess).
class Pipe {
 public:
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  int ReadEnd() const { return read_; }
  int WriteEnd() const { return write_; }
  void CloseRead();
  void CloseWrite();

 private:
  int read_ = -1;
  int write_ = -1;
};

// A started process. Dropping it does not end the process.
class ProcessHandle {
 public:
  explicit ProcessHandle(std::unique_ptr<hx::os::ChildProcess> child) : child_(std::move(child)) {}
  int Id() const { return child_->Pid(); }
  // Waits until the process ends and gives its exit code (-1 when a signal ended it).
  int Wait();

 private:
  std::unique_ptr<hx::os::ChildProcess> child_;
};

bool IsServiceRegistered(const std::string& service);
bool RegisterServiceProgram(const std::string& service, const std::string& display_name,
                            const std::string& program_command);
bool QueryServiceRunning(const std::string& service);
bool QueryServiceStopped(const std::string& service);
bool StartServiceBusy(const std::string& service);
bool StopServiceBusy(const std::string& service);
// Registers `program` (the install root's nodejs\node.exe when empty) through the install
// root's nssm.exe, running in `app_folder` with `app_parameters`.
bool InstallNssmService(const std::string& service, const std::string& app_folder,
                        const std::string& app_parameters, const std::string& program);

// Starts `program` followed by a blank and each argument, nothing quoted: callers quote a path or
// argument that may hold blanks. Without a pipe a standard stream is the panel's own. The
// process outlives the panel.
ProcessHandle LaunchProcess(const std::string& program, const std::vector<std::string>& args,
                            Pipe* input, Pipe* output, Pipe* error,
                            const std::string& working_folder);
bool RunCommandCapture(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_folder, std::string& output);
bool FindProcessByName(const std::string& executable, int& process_id);
// Ends the process at once; throws "cannot kill process" (no permission, not found, system).
void KillProcessById(int process_id);

bool HttpGetBody(const std::string& url, std::string& body);
bool ProbeHttp(const std::string& url, int timeout_seconds);

bool SetMachineEnvironment(const std::string& name, const std::string& value);
void OpenInShell(const std::string& target);
void OpenInNotepad(const std::string& path);

std::string ReadListenPort(const std::string& config_path);
void ReadWebServerPorts();
std::string GetServerBaseUrl();

// The panel-wide port texts that ReadWebServerPorts fills.
std::string& HttpPortText();
std::string& HttpsPortText();

}  // namespace Nelvor::Sync
