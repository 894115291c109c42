/*
 * Turns an exception that nothing caught into log lines and, where it concerns the whole
 * application, a shutdown request. A POCO exception is logged first, then compared by message and
 * by name with the two tables here, and a match ends the handling. What matches neither table, and
 * whatever is not a POCO exception, asks for the shutdown.
 */
#include "platform/private/error_handler.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <array>
#include <string_view>
#include <utility>

#include "platform/data/exception.h"
#include "platform/misc/singletons.h"

namespace Nelvor {
namespace Misc {
namespace {

// Messages of a failed TLS accept: one client went away during the handshake.
constexpr std::array<std::string_view, 4> kIgnoredAcceptFailures = {
    "0failed to acceptConnection: The underlying BIO reported an I/O error",
    "0failed to acceptConnection: syscall",
    "0failed to acceptConnection: EOF was observed",
    "0failed to acceptConnection: connection closed by server",
};

// Exception names that concern one connection, not the application, with their log lines.
// POCO names its TLS exception "SSL Exception"; both spellings are taken as that one.
constexpr std::array<std::pair<std::string_view, const char*>, 8> kIgnoredNames = {{
    {"SSLException", "*** Ignoring SSL Exception ***"},
    {"SSL Exception", "*** Ignoring SSL Exception ***"},
    {"Invalid argument", "*** Ignoring Invalid Argument Exception ***"},
    {"Net Exception", "*** Ignoring Poco::Net::NetException***"},
    {"Software caused connection abort", "*** Ignoring Poco::Net::ConnectionAbortedException***"},
    {"Connection reset by peer", "*** Ignoring Poco::Net::ConnectionResetException***"},
    {"Host not found", "*** Ignoring Poco::Net::HostNotFoundException***"},
    {"Timeout", "*** Ignoring Poco::Net::Timeout***"},
}};

Poco::Logger& Log() { return Poco::Logger::root(); }

}  // namespace

void ErrorHandler::exception(const Poco::Exception& exc) {
  // Written before the filtering, so an ignored exception leaves this fatal line too.
  Log().fatal("*** Caught Main UnHandled Poco::Exception:" + exc.displayText() + ":" + exc.what() +
              ":" + exc.message());
  // The whole message must match, whatever the exception's class, and a match adds no second line.
  // "0failed to acceptConnection: syscall!" has one character too many and goes on to the names.
  for (std::string_view message : kIgnoredAcceptFailures) {
    if (exc.message() == message) return;
  }
  const std::string_view name = exc.name();
  // A subclass that reports a name of its own is not covered by its parent's entry.
  for (const auto& [ignored, line] : kIgnoredNames) {
    if (name == ignored) {
      Log().error(line);
      return;
    }
  }
  Log().fatal("*** SHUTTING DOWN NELVOR *** " + std::string(name));
  RequestApplicationShutdown(true);
}

void ErrorHandler::exception(const std::exception& exc) {
  // std::exception has no name(), so the platform type is recovered first; the pointer cast gives
  // null, not a throw, for other types.
  if (const auto* own = dynamic_cast<const Nelvor::Exception*>(&exc)) {
    Log().fatal(std::string("Caught UnHandled Exception : Name : ") + own->name() +
                " Message : " + own->what());
  } else {
    Log().fatal(std::string("Caught UnHandled std::exception : ") + exc.what());
  }
  RequestApplicationShutdown(true);
}

void ErrorHandler::exception() {
  Log().fatal("Caught Unknown UnHandled Exception : ");
  RequestApplicationShutdown(true);
}

}  // namespace Misc
}  // namespace Nelvor
