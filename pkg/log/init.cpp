#include "pkg/log/init.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/compat/compat.h"
#include "pkg/context/signals.h"
#include "pkg/log/rotating_file.h"

namespace hx::log {

Result<std::string> LogFilePath(std::string_view version, const Config& config) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(compat::Utf8Path(config.Path), ec);
  if (ec) return Fail(FromErrno(ec.value(), "absolute path of " + config.Path));
  dir = dir.lexically_normal();
  std::string name = std::string(version) + "__" + config.Filename;
  return compat::Utf8String(dir / compat::Utf8Path(name));
}

namespace {

// The rotation listeners of the process. They are joined when the process ends, before the
// statics they use (the signal dispatch, the default logger) are destroyed: a listener that a
// shutdown signal has woken may still be rotating when main returns. One that nothing has woken
// by then ends without rotating.
class Listeners {
 public:
  ~Listeners() { EndAll(false); }
  // Ends every listener, each rotating first when `rotate` (unless it already has).
  void EndAll(bool rotate) {
    std::lock_guard lock(mu_);
    for (auto& l : all_) {
      l->rotate_at_exit = rotate;
      l->exit.request_stop();
    }
    for (auto& l : all_) l->thread.join();
    all_.clear();
  }
  void Start(const Context& ctx, std::shared_ptr<SignalWaiter> waiter,
             std::shared_ptr<RotatingFile> file) {
    std::lock_guard lock(mu_);
    std::erase_if(all_, [](const std::unique_ptr<Listener>& l) {
      if (!l->done.load()) return false;
      l->thread.join();
      return true;
    });
    auto& l = *all_.emplace_back(std::make_unique<Listener>());
    l.thread = std::thread([&l, ctx, waiter, file]() mutable {
      std::stop_source wake;
      std::stop_callback on_end(ctx.Token(), [&] { wake.request_stop(); });
      std::stop_callback on_exit(l.exit.get_token(), [&] { wake.request_stop(); });
      // A signal that came before the exit counts, however late this thread sees it.
      const bool signalled = waiter->Wait(wake.get_token()).has_value();
      waiter.reset();  // signals take their usual course again
      if (signalled || ctx.Token().stop_requested() || l.rotate_at_exit) (void)file->Rotate();
      l.done = true;
    });
  }

 private:
  struct Listener {
    std::stop_source exit;
    std::atomic<bool> rotate_at_exit{false};  // set before `exit` is requested
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Listener>> all_;
};

// Made on the first InitLogger, after the signal dispatch and the default logger, so destroyed
// before them.
Listeners& listeners() {
  static Listeners all;
  return all;
}

}  // namespace

Result<Logger> InitLogger(const Context& ctx, std::string_view version, const Config& config) {
  auto path = LogFilePath(version, config);
  if (!path) return Fail(path.error());
  auto file = std::make_shared<RotatingFile>(*path);
  std::vector<std::shared_ptr<Writer>> writers{file};
  if (config.Stdout) writers.push_back(std::make_shared<FdWriter>(1));
  Logger logger(ParseLevel(config.Level), std::move(writers));
  SetDefault(logger);

  // Subscribe before returning, so that a signal right after InitLogger is not missed.
  auto waiter = std::make_shared<SignalWaiter>(std::vector<int>{SIGHUP, SIGINT, SIGTERM});
  listeners().Start(ctx, std::move(waiter), std::move(file));
  return logger;
}

void SetAsideLogs() { listeners().EndAll(true); }

}  // namespace hx::log
