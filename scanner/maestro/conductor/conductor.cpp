// scanner/maestro/conductor/conductor.cpp
#include "scanner/maestro/conductor/conductor.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "pkg/http/listen.h"
#include "scanner/maestro/coordinator/coordinator.h"

namespace hx::scanner::maestro {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

ProcessDescription DefaultCommandProvider(const network::NetworkFolder& folder,
                                          const NetworkerBin& bin, const std::string& maestroId) {
  return {CleanPath(bin.BinPath),
          {"run", "-i", folder.network_id(), "-p", CleanPath(folder.path()), "-t", folder.tenant(),
           "-m", maestroId, "-c", CleanPath(bin.ConfigPath)}};
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

hx::Result<int> FreePort() { return hx::http::FreePort(); }

ProcessStarter DefaultProcessStarter() {
  return [](const ProcessDescription& d, const network::OsAuth* credentials)
             -> hx::Result<std::unique_ptr<hx::os::ChildProcess>> {
    hx::os::LaunchOptions options{.program = d.program,
                                  .args = d.args,
                                  .capture_stdout = false,
                                  .capture_stderr = false,
                                  .end_with_parent = true};
    if (credentials == nullptr) return hx::os::DefaultProcessLauncher().Launch(options);
    return hx::os::LaunchAsUser(options, {.username = credentials->username(),
                                          .password = credentials->password(),
                                          .domain = credentials->domain()});
  };
}

ProcessConductor::ProcessConductor(ConductorOptions options) : o_(std::move(options)) {}

void ProcessConductor::AddError() {
  if (o_.report) o_.report->AddError();
}

void ProcessConductor::KillProcess(const std::string& networkId) {
  std::shared_ptr<hx::os::ChildProcess> proc;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(networkId);
    if (it != processes_.end()) proc = it->second;
  }
  if (proc) proc->Kill();
}

namespace {

// Follows the end of one process on a thread of its own.
class Waiter {
 public:
  Waiter(std::shared_ptr<hx::os::ChildProcess> proc, std::function<void(const hx::Status&)> onEnd)
      : proc_(std::move(proc)) {
    thread_ = std::thread([this, onEnd = std::move(onEnd)] {
      auto st = proc_->Wait();
      onEnd(st);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Gives the process `grace` to end, then ends it, and joins.
  ~Waiter() {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; })) proc_->Kill();
    }
    thread_.join();
  }

 private:
  std::shared_ptr<hx::os::ChildProcess> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

hx::Status ProcessConductor::Spawn(const hx::Context& ctx, const network::NetworkFolder& folder,
                                   const std::string& maestroId, bool reindex) {
  const std::string& id = folder.network_id();
  auto log = o_.logger.With({{"network-id", id}, {"network-path", folder.path()}});
  log.Debug("[Node] conductor received new network for spawning", {{"network-id", id}});
  ProcessDescription desc = o_.cmdProvider(folder, o_.bin, maestroId);
  std::string reportAddr;
  if (o_.bin.ReportHost) {
    log.Debug("[Node] reporting active choosing networker report host");
    auto port = FreePort();
    if (!port) {
      return hx::Fail(hx::join(port.error(), "failed to choose a port for network report system"));
    }
    reportAddr = JoinHostPort(*o_.bin.ReportHost, *port);
    desc.args.push_back("--host");
    desc.args.push_back(reportAddr);
    log.Info("[Node] networker metrics server selected", {{"host", reportAddr}});
  }
  if (reindex) desc.args.push_back("-r");

  std::string commandText = desc.program;
  for (const auto& a : desc.args) commandText += " " + a;
  log.Debug("Executing command for network",
            {{"network", NetworkText(folder)}, {"command", commandText}});
  auto started = o_.starter(desc, folder.has_os_auth() ? &folder.os_auth() : nullptr);
  if (!started) return hx::Fail(started.error());
  std::shared_ptr<hx::os::ChildProcess> proc(std::move(*started));
  {
    std::lock_guard lock(mu_);
    processes_[id] = proc;
  }
  struct Forget {
    ProcessConductor* self;
    std::string id;
    std::shared_ptr<hx::os::ChildProcess> proc;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      auto it = self->processes_.find(id);
      if (it != self->processes_.end() && it->second == proc) self->processes_.erase(it);
    }
  } forget{this, id, proc};

  hx::Context ready = hx::Context::WithTimeout(ctx, o_.readyTimeout);
  log.Debug("[Node] waiting for networker process to exit");
  Waiter waiter(proc, [this, log, ready](const hx::Status& st) {
    if (st) return;
    log.Error("[Node] process exit returned failed status", {{"error", st.error()}});
    AddError();
    ready.Cancel(hx::wrap(st.error(), "networker process ended"));
  });

  auto readySt = o_.bridge->WaitNetworkerReady(ready, id, maestroId);
  if (!readySt) {
    if (!hx::is(readySt.error(), bridge::kOwnedByAnotherMaestro)) AddError();
    // A networker that did not claim its network in time must not keep running beside the next
    // attempt.
    proc->Kill();
    return readySt;
  }
  log.Info("[Node] networker process initiated", {{"network", id}});
  if (o_.report) o_.report->NetworkerStarted(folder, reportAddr);

  hx::Status cause;
  hx::Context run = hx::Context::WithCancel(ctx);
  auto stopped = o_.bridge->WaitNetworkerStopped(run, id);
  if (!stopped && ctx.Done()) {
    // The node is ending: ask the networker to stop and wait a bounded time for it.
    auto sent = o_.bridge->SendCommand(hx::Context::Background(), id, std::string(bridge::kStop));
    if (!sent) {
      log.Warn("[Node] error sending networker stop command", {{"error", sent.error()}});
      AddError();
    }
    auto bounded = hx::Context::WithTimeout(hx::Context::Background(), o_.stopTimeout);
    auto gone = o_.bridge->WaitNetworkerStopped(bounded, id);
    if (!gone && !hx::is(gone.error(), bridge::kDisconnected)) {
      log.Warn("[Node] error waiting for networker full stop", {{"error", gone.error()}});
      AddError();
      proc->Kill();
    }
  } else if (!stopped) {
    AddError();
    cause = stopped;
  }
  run.Cancel();
  if (o_.report) o_.report->NetworkerStopped(id);
  if (cause) {
    log.Info("[Node] networker process stopped", {{"network", id}});
    return {};
  }
  log.Info("[Node] networker process stopped",
           {{"network", id}, {"reason", cause.error().message()}});
  // A networker that lost its claim must not run beside the next attempt either.
  proc->Kill();
  return cause;
}

hx::Status ProcessConductor::Stop(const hx::Context& ctx, const std::string& networkId) {
  o_.logger.Debug("[Node] stop command received for network", {{"network-id", networkId}});
  auto sent = o_.bridge->SendCommand(hx::Context::Background(), networkId,
                                     std::string(bridge::kStop));
  if (!sent) return sent;
  auto bounded = hx::Context::WithTimeout(ctx, o_.stopTimeout);
  auto gone = o_.bridge->WaitNetworkerStopped(bounded, networkId);
  if (gone || hx::is(gone.error(), bridge::kDisconnected) || ctx.Done()) return {};
  if (bounded.Done() && hx::is(bounded.Cause(), hx::kTimeout)) {
    // A networker that does not release its claim must not hold this node's command loop.
    o_.logger.Warn("[Node] networker did not stop in time, ending its process",
                   {{"network-id", networkId}, {"wait", o_.stopTimeout}});
    KillProcess(networkId);
  }
  return gone;
}

}  // namespace hx::scanner::maestro
