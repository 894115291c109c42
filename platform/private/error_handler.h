// private/error_handler.h: the process-wide handler of exceptions that escape a thread.
//
// The runner installs it as POCO's error handler, so it sees every exception that ends a thread
// of the threading library. It writes what it caught on the root logger and decides whether the
// application must end: it only asks for the end (RequestApplicationShutdown); the host sees the
// request and stops the runner. Exceptions the network layer raises for a single broken peer
// connection are logged and ignored.
//
// Thread-safety: runs on whichever thread raised the exception; it keeps no state.
#pragma once

#include <Poco/ErrorHandler.h>

namespace Nelvor {
namespace Misc {

class ErrorHandler : public Poco::ErrorHandler {
 public:
  void exception(const Poco::Exception& exc) override;
  void exception(const std::exception& exc) override;
  void exception() override;
};

}  // namespace Misc
}  // namespace Nelvor
