/*
 * Checks the handler's two effects, the lines on the root logger and the shutdown request, first
 * by calling it directly and then by letting exceptions escape from real POCO threads. Both
 * effects are process-wide state, so each check runs inside the life of its own RootLog, which
 * must exist before the handler is called and be read before it goes. Expected lines are compared
 * with their priority.
 */
#include "platform/private/error_handler.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/data/exceptions.h"
#include "platform/misc/singletons.h"

namespace Nelvor::Misc {
namespace {

// Equality covers both members, so comparing two vectors of these checks text, priority, order and
// number of lines at once.
struct Line {
  Poco::Message::Priority priority;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

// GoogleTest prints a Line through this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.priority << " " << line.text;
}

// Collects what the root logger writes, with each line's priority; clears the shutdown request
// before and after.
class RootLog {
 public:
  // The old channel and level are read in the initialiser list, before the body replaces them;
  // root_ is declared first because both are read through it.
  RootLog()
      : root_(Poco::Logger::root()),
        oldChannel_(root_.getChannel()),
        oldLevel_(root_.getLevel()),
        sink_(new Sink) {
    root_.setChannel(sink_);
    // Lets the fatal and error lines through whatever level was set before.
    root_.setLevel(Poco::Message::PRIO_TRACE);
    RequestApplicationShutdown(false);
  }
  ~RootLog() {
    root_.setChannel(oldChannel_);
    root_.setLevel(oldLevel_);
    RequestApplicationShutdown(false);
  }
  // Returns a copy made under the lock, so the caller can go through it after the lock is
  // released.
  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink : Poco::Channel {
    // Runs on the thread that logs, which may be a POCO thread and not the test's own, hence the
    // lock.
    void log(const Poco::Message& msg) override {
      std::lock_guard lock(mutex);
      lines.push_back({msg.getPriority(), msg.getText()});
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };

  Poco::Logger& root_;
  // Holds a reference, so the earlier channel stays alive while the logger points at the sink.
  Poco::Channel::Ptr oldChannel_;
  int oldLevel_;
  Poco::AutoPtr<Sink> sink_;
};

constexpr auto kFatal = Poco::Message::PRIO_FATAL;
constexpr auto kError = Poco::Message::PRIO_ERROR;

// Builds the expected first line from the exception itself; the test with the literal "Timeout:
// slow:Timeout:slow" pins the format independently.
std::string CaughtLine(const Poco::Exception& e) {
  return "*** Caught Main UnHandled Poco::Exception:" + e.displayText() + ":" + e.what() + ":" +
         e.message();
}

TEST(ErrorHandlerTest, PocoExceptionsEndTheApplicationUnlessTheyConcernOneConnection) {
  struct Case {
    const char* name;
    // A factory for the concrete class; the handler then gets it through the base reference, and
    // the virtual name() still gives the derived name.
    std::function<std::unique_ptr<Poco::Exception>()> make;
    const char* second;  // the line after the caught line; null when there is none
    // Not looked at when `second` is null.
    Poco::Message::Priority secondPriority;
    bool shutdown;
  };
  using std::make_unique;
  const Case cases[] = {
      {"timeout", [] { return make_unique<Poco::TimeoutException>("slow"); },
       "*** Ignoring Poco::Net::Timeout***", kError, false},
      {"invalid argument", [] { return make_unique<Poco::InvalidArgumentException>("x"); },
       "*** Ignoring Invalid Argument Exception ***", kError, false},
      {"net", [] { return make_unique<Poco::Net::NetException>("down"); },
       "*** Ignoring Poco::Net::NetException***", kError, false},
      {"aborted", [] { return make_unique<Poco::Net::ConnectionAbortedException>("a"); },
       "*** Ignoring Poco::Net::ConnectionAbortedException***", kError, false},
      {"reset", [] { return make_unique<Poco::Net::ConnectionResetException>("r"); },
       "*** Ignoring Poco::Net::ConnectionResetException***", kError, false},
      {"host", [] { return make_unique<Poco::Net::HostNotFoundException>("h"); },
       "*** Ignoring Poco::Net::HostNotFoundException***", kError, false},
      {"tls", [] { return make_unique<Poco::Net::SSLException>("handshake"); },
       "*** Ignoring SSL Exception ***", kError, false},
      {"accept BIO",
       [] {
         // "I/O error" is not among the ignored names, so only the message can spare this one.
         return make_unique<Poco::IOException>(
             "0failed to acceptConnection: The underlying BIO reported an I/O error");
       },
       nullptr, kError, false},
      {"accept syscall",
       [] { return make_unique<Poco::Net::SSLException>("0failed to acceptConnection: syscall"); },
       nullptr, kError, false},
      {"accept EOF",
       [] {
         // The name of this class is ignored as well, yet no second line is expected: the message
         // is compared first.
         return make_unique<Poco::Net::SSLException>(
             "0failed to acceptConnection: EOF was observed");
       },
       nullptr, kError, false},
      {"accept closed",
       [] {
         // The same class without this message ends the application, as the "out of memory" case
         // shows.
         return make_unique<Poco::OutOfMemoryException>(
             "0failed to acceptConnection: connection closed by server");
       },
       nullptr, kError, false},
      {"accept text with more after it",
       [] { return make_unique<Poco::IOException>("0failed to acceptConnection: syscall!"); },
       "*** SHUTTING DOWN NELVOR *** I/O error", kFatal, true},
      {"out of memory", [] { return make_unique<Poco::OutOfMemoryException>(); },
       "*** SHUTTING DOWN NELVOR *** Out of memory", kFatal, true},
      {"null pointer", [] { return make_unique<Poco::NullPointerException>("p"); },
       "*** SHUTTING DOWN NELVOR *** Null pointer", kFatal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case starts with no lines and no request, so a shutdown asked for by one
    // case cannot reach the next.
    RootLog log;
    const auto exc = c.make();
    ErrorHandler().exception(*exc);
    std::vector<Line> want = {{kFatal, CaughtLine(*exc)}};
    if (c.second != nullptr) want.push_back({c.secondPriority, c.second});
    EXPECT_EQ(log.Lines(), want);
    // Read while `log` is alive, because its destructor clears the request.
    EXPECT_EQ(RequestApplicationShutdown(), c.shutdown);
  }
}

// For TimeoutException("slow"), displayText() gives "Timeout: slow", what() gives the name
// "Timeout" and message() gives "slow", joined by colons.
TEST(ErrorHandlerTest, TheCaughtLineJoinsDisplayTextNameAndMessage) {
  RootLog log;
  ErrorHandler().exception(Poco::TimeoutException("slow"));
  // Stops the test here if nothing was logged, before element 0 is used.
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines()[0].text,
            "*** Caught Main UnHandled Poco::Exception:Timeout: slow:Timeout:slow");
}

TEST(ErrorHandlerTest, OtherExceptionsAlwaysEndTheApplication) {
  {
    RootLog log;
    ErrorHandler().exception(std::runtime_error("boom"));
    EXPECT_EQ(log.Lines(), (std::vector<Line>{{kFatal, "Caught UnHandled std::exception : boom"}}));
    EXPECT_TRUE(RequestApplicationShutdown());
  }
  {
    RootLog log;
    const StdBootException own("bad state");
    // The static type picks the std::exception overload, so the handler has to find the platform
    // type at run time.
    const std::exception& asStd = own;
    ErrorHandler().exception(asStd);
    EXPECT_EQ(log.Lines(),
              (std::vector<Line>{{kFatal, std::string("Caught UnHandled Exception : Name : ") +
                                              own.name() + " Message : " + own.what()}}));
    EXPECT_TRUE(RequestApplicationShutdown());
  }
  {
    RootLog log;
    ErrorHandler().exception();
    EXPECT_EQ(log.Lines(), (std::vector<Line>{{kFatal, "Caught Unknown UnHandled Exception : "}}));
    EXPECT_TRUE(RequestApplicationShutdown());
  }
}

// A thread of the threading library whose work throws.
class Thrower : public Poco::Runnable {
 public:
  explicit Thrower(std::function<void()> body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

// The thread refers to `work` without copying it, so the join must come before `work` goes out of
// scope. It also means the handler has finished when the caller reads the log.
void RunOnPocoThread(std::function<void()> body) {
  Thrower work(std::move(body));
  Poco::Thread thread;
  thread.start(work);
  thread.join();
}

TEST(ErrorHandlerTest, InstalledItHandlesWhatEscapesALibraryThread) {
  ErrorHandler handler;
  // POCO keeps only the pointer, so `handler` must outlive its installation; the earlier handler
  // is kept to be put back at the end.
  Poco::ErrorHandler* old = Poco::ErrorHandler::set(&handler);
  {
    RootLog log;
    RunOnPocoThread([] { throw Poco::TimeoutException("no answer"); });
    // The caught line and the "Ignoring" line.
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_FALSE(RequestApplicationShutdown());
  }
  {
    RootLog log;
    RunOnPocoThread([] { throw Poco::OutOfMemoryException(); });
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[1].text, "*** SHUTTING DOWN NELVOR *** Out of memory");
    EXPECT_TRUE(RequestApplicationShutdown());
  }
  Poco::ErrorHandler::set(old);
}

}  // namespace
}  // namespace Nelvor::Misc
