#include "panel/toolkit.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/fd_pipe.h"
#include "os/process_environment.h"
#include "os/windows_command_line.h"
#include "panel/install_root.h"
#include "panel/os_exceptions.h"
#include "panel/panel_log.h"
#include "panel/panel_system.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {

using hx::os::ServiceState;
using namespace std::chrono_literals;

namespace {

constexpr auto kServicePause = 10s;
constexpr auto kStartPoll = 250ms;
constexpr auto kStartLimit = 30s;

hx::os::ServiceRegistry& Services() { return *PanelSystem().services; }
Screen& Display() { return *PanelSystem().screen; }

// Opens the service manager as the service facility does when it is created.
void OpenServiceManager() {
  if (auto open = Services().Connect(); !open) {
    PanelLogger().trace("cannot open Service Control Manager (" + open.error().message() + ")");
    throw Poco::SystemException("cannot open Service Control Manager");
  }
}

std::optional<ServiceState> StateOf(const std::string& service) {
  auto exists = Services().Exists(service);
  if (!exists || !*exists) return std::nullopt;
  auto state = Services().State(service);
  if (!state) return std::nullopt;
  return *state;
}

std::string Trim(const std::string& text) {
  constexpr char kSpace[] = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The second piece of `line` split at every single blank, when the line holds the keyword.
std::optional<std::string> ListenWord(const std::string& line) {
  if (line.empty() || line[0] == '#' || line.find("Listen") == std::string::npos)
    return std::nullopt;
  auto blank = line.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  auto next = line.find(' ', blank + 1);
  return line.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
}

// One GET request; the response's status, with the body when `body` is given.
std::optional<int> HttpGet(const std::string& url, int timeout_seconds, std::string* body) {
  try {
    Poco::URI uri(url);
    std::string path = uri.getPathAndQuery();
    if (path.empty()) path = "/";
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    session.setTimeout(Poco::Timespan(timeout_seconds, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    const int status = response.getStatus();
    if (body != nullptr && status == Poco::Net::HTTPResponse::HTTP_OK) {
      std::string text;
      std::array<char, 8192> block;
      while (in.read(block.data(), block.size()) || in.gcount() > 0)
        text.append(block.data(), static_cast<std::size_t>(in.gcount()));
      *body = std::move(text);
    }
    return status;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// --- pipes and processes ------------------------------------------------------------------

Pipe::Pipe() {
  int fds[2];
  if (auto opened = hx::os::OpenPipe(fds); !opened)
    throw Poco::SystemException("cannot create pipe", opened.error().message());
  read_ = fds[0];
  write_ = fds[1];
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
}

void Pipe::CloseWrite() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

int ProcessHandle::Wait() {
  (void)child_->Wait();
  return child_->ExitCode().value_or(-1);
}

ProcessHandle LaunchProcess(const std::string& program, const std::vector<std::string>& args,
                            Pipe* input, Pipe* output, Pipe* error,
                            const std::string& working_folder) {
  std::string command_line = program;
  for (const auto& arg : args) command_line += " " + arg;
  using hx::os::StdStream;
  hx::os::LaunchOptions options = hx::os::CommandLineOptions(command_line);
  options.stdin_stream = input ? StdStream::Fd(input->ReadEnd()) : StdStream::Inherit();
  options.stdout_stream = output ? StdStream::Fd(output->WriteEnd()) : StdStream::Inherit();
  options.stderr_stream = error ? StdStream::Fd(error->WriteEnd()) : StdStream::Inherit();
  if (!working_folder.empty()) options.working_folder = hx::winpath::ToNative(working_folder);
  // Servers started from the panel keep running when it ends.
  options.detached = true;
  options.end_with_parent = false;
  auto child = PanelSystem().launcher->Launch(options);
  if (input) input->CloseRead();
  if (output) output->CloseWrite();
  if (error) error->CloseWrite();
  if (!child) {
    PanelLogger().trace("Cannot launch " + command_line + " (" + child.error().message() + ")");
    throw Poco::SystemException("Cannot launch process", program);
  }
  return ProcessHandle(std::move(*child));
}

bool RunCommandCapture(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_folder, std::string& output) {
  try {
    Pipe pipe;
    ProcessHandle process = LaunchProcess(program, args, nullptr, &pipe, &pipe, working_folder);
    std::array<unsigned char, 4096> block;
    for (;;) {
      ssize_t n = ::read(pipe.ReadEnd(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (block[static_cast<std::size_t>(i)] < 128)
          output += static_cast<char>(block[static_cast<std::size_t>(i)]);
    }
    const int rc = process.Wait();
    PanelLogger().trace("Ran: " + program + " rc: " + std::to_string(rc) + " output: " + output);
    return rc == 0;
  } catch (const Poco::Exception& e) {
    output = e.displayText();
  } catch (...) {
    output = "Unknown error";
  }
  return false;
}

bool FindProcessByName(const std::string& executable, int& process_id) {
  auto snapshot = PanelSystem().processes->Snapshot();
  if (!snapshot) return false;
  process_id = hx::os::FindImage(*snapshot, executable).value_or(0);
  return process_id != 0;
}

void KillProcessById(int process_id) {
  CheckOs(PanelSystem().processes->Kill(process_id), "cannot kill process");
}

// --- services -----------------------------------------------------------------------------

bool IsServiceRegistered(const std::string& service) {
  auto exists = Services().Exists(service);
  return exists && *exists;
}

bool QueryServiceRunning(const std::string& service) {
  return StateOf(service) == ServiceState::kRunning;
}

bool QueryServiceStopped(const std::string& service) {
  return StateOf(service) == ServiceState::kStopped;
}

bool RegisterServiceProgram(const std::string& service, const std::string& display_name,
                            const std::string& program_command) {
  auto key = PanelSystem().registry->Create(std::string(hx::os::kServicesKey) + "\\" + service);
  if (!key || !key->WriteString("Description", display_name)) return false;
  if (!Services().Create({.name = service,
                          .display_name = display_name,
                          .command_line = program_command,
                          .start_mode = hx::os::ServiceStartMode::kOnDemand}))
    return false;
  return Services().SetStartMode(service, hx::os::ServiceStartMode::kAutomatic).has_value();
}

bool StartServiceBusy(const std::string& service) {
  auto busy = Display().ShowBusy("Please wait, starting Service...");
  try {
    OpenServiceManager();
    if (!IsServiceRegistered(service)) return false;
    if (QueryServiceRunning(service)) return true;
    CheckOs(Services().Start(service), "cannot start service", service,
            ErrorKinds::kSystemOnly);
    auto state = Services().State(service);
    std::chrono::milliseconds waited{0};
    while (state && *state == ServiceState::kStartPending && waited < kStartLimit) {
      Display().Pause(kStartPoll);
      waited += kStartPoll;
      state = Services().State(service);
    }
    if (!state)
      ThrowOsError(state.error(), "cannot query status of starting service", service,
                   ErrorKinds::kSystemOnly);
    if (*state != ServiceState::kRunning)
      throw Poco::SystemException("service failed to start within a reasonable time", service);
    Display().Pause(kServicePause);
    return true;
  } catch (const Poco::Exception& e) {
    Display().MessageBox("Error", e.displayText(), BoxIcon::Warning);
  } catch (...) {
  }
  return false;
}

bool StopServiceBusy(const std::string& service) {
  auto busy = Display().ShowBusy("Please wait, stopping Service...");
  if (!Services().Connect()) return false;
  if (!IsServiceRegistered(service)) return false;
  if (!QueryServiceRunning(service)) return true;
  if (!Services().Stop(service)) return false;
  Display().Pause(kServicePause);
  return true;
}

bool InstallNssmService(const std::string& service, const std::string& app_folder,
                        const std::string& app_parameters, const std::string& program) {
  const std::string application = program.empty() ? PanelPath("nodejs\\node.exe") : program;
  const std::string wrapper = PanelPath("nssm.exe");
  const std::vector<std::vector<std::string>> runs = {
      {"install", service, application},
      {"set", service, "Application", application},
      {"set", service, "AppDirectory", app_folder},
      {"set", service, "AppParameters", app_parameters},
  };
  try {
    for (const auto& args : runs) {
      const std::string line = hx::os::WindowsCommandLineUnlessQuoted(wrapper, args);
      const int rc = LaunchProcess(line, {}, nullptr, nullptr, nullptr, "").Wait();
      if (rc != 0) {
        PanelLogger().error("Failed to install " + service + ": nssm " + args[0] + " " +
                            (args.size() > 3 ? args[2] + " " : "") + "exited with code " +
                            std::to_string(rc));
        return false;
      }
    }
    if (!IsServiceRegistered(service)) {
      PanelLogger().error("Failed to install " + service +
                          ": the service is not registered after nssm install");
      return false;
    }
    Display().MessageBox("Success", "Service installed OK.", BoxIcon::Information);
    return true;
  } catch (const Poco::Exception& e) {
    PanelLogger().error("Failed to install " + service + " Exception: " + e.what());
  } catch (...) {
  }
  return false;
}

// --- HTTP, environment, shell -------------------------------------------------------------

bool HttpGetBody(const std::string& url, std::string& body) {
  return HttpGet(url, 10, &body) == Poco::Net::HTTPResponse::HTTP_OK;
}

bool ProbeHttp(const std::string& url, int timeout_seconds) {
  return HttpGet(url, timeout_seconds, nullptr).has_value();
}

bool SetMachineEnvironment(const std::string& name, const std::string& value) {
  auto& screen = Display();
  try {
    auto key = PanelSystem().registry->Open(hx::os::kMachineEnvironmentKey,
                                            hx::os::RegistryAccess::kReadWrite);
    if (!key) {
      screen.MessageBox("Failed",
                        "Error! Failed to find System Environment Key in registry, ensure "
                        "control panel is running as an Administrator",
                        BoxIcon::Information);
      return false;
    }
    auto current = key->ReadString(name);
    if (!current || *current != value) {
      CheckOs(key->WriteString(name, value), "cannot write registry value", name);
      PanelLogger().trace("Setting " + name + ": " + value);
    }
  } catch (const Poco::Exception& e) {
    screen.MessageBox("Failed", "Failed to set " + name + " environment " + e.what(),
                      BoxIcon::Information);
    return false;
  } catch (...) {
    screen.MessageBox("Failed", "Failed to set " + name + " environment", BoxIcon::Information);
    return false;
  }
  if (!hx::os::SetProcessVariable(name, value)) {
    PanelLogger().trace("Failed to set " + name + " in the process environment");
    return false;
  }
  return true;
}

void OpenInShell(const std::string& target) { (void)PanelSystem().shell->Open(target); }

void OpenInNotepad(const std::string& path) {
  std::string native = hx::winpath::ToNative(path);
  if (!native.starts_with('/')) {
    std::error_code ec;
    native = hx::compat::Utf8String(std::filesystem::absolute(hx::compat::Utf8Path(native), ec));
  }
  (void)PanelSystem().shell->OpenInTextEditor(native);
}

// --- the web server's ports ---------------------------------------------------------------

std::string ReadListenPort(const std::string& config_path) {
  std::ifstream in(hx::compat::Utf8Path(hx::winpath::ToNative(config_path)));
  if (!in) return {};
  constexpr std::size_t kLineLimit = 999;
  std::string raw;
  while (std::getline(in, raw)) {
    const bool cut = raw.size() > kLineLimit;
    if (cut) raw.resize(kLineLimit);
    if (auto word = ListenWord(Trim(raw))) return *word;
    if (cut) break;
  }
  return {};
}

std::string& HttpPortText() {
  static std::string text;
  return text;
}

std::string& HttpsPortText() {
  static std::string text;
  return text;
}

void ReadWebServerPorts() {
  HttpPortText() = ReadListenPort("apache\\conf\\httpd.conf");
  HttpsPortText() = ReadListenPort("apache\\conf\\extra\\httpd-ssl.conf");
}

std::string GetServerBaseUrl() {
  const std::string& http = HttpPortText();
  if (!http.empty()) return http == "80" ? "http://127.0.0.1" : "http://127.0.0.1:" + http;
  const std::string& https = HttpsPortText();
  return https == "443" ? "https://127.0.0.1" : "https://127.0.0.1:" + https;
}

}  // namespace Nelvor::Sync
