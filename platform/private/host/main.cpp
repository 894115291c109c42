// nelvor_host: a small host program that drives the platform library through its runner, as the
// desktop program does, for tests that need the whole application in a process of its own.
//
//   nelvor_host [--service] [--console] [--app-root FOLDER] [--http-port PORT]
//
// It starts the runner and waits for the end of its start-up, then reads commands, one a line,
// from standard input while it polls the runner's shutdown request every 50 ms:
//   stop             stops the runner and ends the program (as the end of the input does)
//   first-time-run   prints "first time run: 1" or "first time run: 0"
//   home-page        prints "home page: " and the home-page URL
// Every step it takes is printed on standard output, one line each: "started", "startup done"
// or "startup failed", "shutdown requested", "stopped".
#include <poll.h>
#include <unistd.h>

#include <Poco/Logger.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "platform/data/variant.h"
#include "platform/private/app_runner.h"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// The next command line of standard input, waiting at most 50 ms for it; nullopt when none came.
// At the end of the input: sets inputEnded and gives what is left.
std::optional<std::string> nextCommand(std::string& pending, bool& inputEnded) {
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 50) <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) {
      inputEnded = true;
      return std::exchange(pending, std::string());
    }
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool service = false;
  bool console = false;
  Nelvor::Data::VariantRow config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--service") {
      service = true;
    } else if (arg == "--console") {
      console = true;
    } else if (arg == "--app-root" && i + 1 < argc) {
      config["AppRoot"] = Nelvor::Data::VariantField(std::string(argv[++i]));
    } else if (arg == "--http-port" && i + 1 < argc) {
      config["HttpPort"] = Nelvor::Data::VariantField(std::stoi(argv[++i]));
    } else {
      std::cerr << "usage: nelvor_host [--service] [--console] [--app-root FOLDER] "
                   "[--http-port PORT]\n";
      return 2;
    }
  }

  {
    Nelvor::Misc::AppRunner runner;
    runner.runningAsService(service);
    runner.init(console, config);
    runner.start();
    say("started");
    runner.waitForAppStart();
    say(runner.startupDone() ? "startup done" : "startup failed");

    std::string pending;
    bool inputEnded = false;
    while (!inputEnded) {
      if (runner.shutdownRequested()) {
        say("shutdown requested");
        break;
      }
      std::optional<std::string> command = nextCommand(pending, inputEnded);
      if (!command) continue;
      if (*command == "stop" || inputEnded) break;
      if (*command == "first-time-run") {
        say(std::string("first time run: ") + (runner.firstTimeRun() ? "1" : "0"));
      } else if (*command == "home-page") {
        say("home page: " + runner.getHomePageURL());
      }
    }
    runner.stop();
    say("stopped");
  }
  // Writes out what a failed start-up left in the log's queue.
  Poco::Logger::shutdown();
  return 0;
}
