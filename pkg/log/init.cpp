#include "pkg/log/init.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "pkg/context/signals.h"
#include "pkg/log/rotating_file.h"

namespace hx::log {

Result<std::string> LogFilePath(std::string_view version, const Config& config) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(config.Path, ec);
  if (ec) return Fail(FromErrno(ec.value(), "absolute path of " + config.Path));
  dir = dir.lexically_normal();
  std::string name = std::string(version) + "__" + config.Filename;
  return (dir / name).string();
}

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
  std::thread([ctx, waiter, file]() mutable {
    (void)waiter->Wait(ctx.Token());
    waiter.reset();  // signals take their usual course again
    (void)file->Rotate();
  }).detach();
  return logger;
}

}  // namespace hx::log
