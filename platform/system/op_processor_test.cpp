// The operation table: dispatch by exact name, refusal of unknown names, and the handler's
// exceptions ending in the table's log.
#include "platform/system/op_processor.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/data/exceptions.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/operation_table.h"

namespace Nelvor::System {
namespace {

using Request = OpProcessor::Request;

// Stands for the user manager: one handler method, recording what reaches it.
class Receiver {
 public:
  void onRequest(const void* sender, Request& request) {
    senders.push_back(sender);
    // Recorded before the action runs, because the action may reset the request or throw.
    operations.push_back(request->getOperation());
    if (action) action(request);
  }
  // The third template argument makes the delegate pass the sender on as the method's first
  // parameter.
  Poco::Delegate<Receiver, Request, true> handler() { return {this, &Receiver::onRequest}; }

  std::vector<const void*> senders;
  std::vector<std::string> operations;
  std::function<void(Request&)> action;
};

Request requestFor(const std::string& operation) {
  return std::make_shared<Data::Message>("corehttpservice", "UserManager", operation);
}

// Every registered name bound to the receiver, as the user manager binds its handlers.
class OpProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // addOperation throws on a name that is already bound, so a duplicate in the list would fail
    // every test of this fixture.
    for (std::string_view name : kRegisteredOperations) {
      table_.addOperation(std::string(name), receiver_.handler());
    }
  }
  // Declared before table_ and so destroyed after it: the table's delegates point to this object.
  Receiver receiver_;
  OpProcessor table_;
  // Captures the logger that the table writes to, so the tests can check both its lines and its
  // silence.
  hx::testing::LogCapture log_{"Processor"};
};

TEST_F(OpProcessorTest, EveryRegisteredNameReachesItsHandlerWithTheTableAsSender) {
  // One entry per listed name. A name added to or removed from the list needs this count and the
  // one below changed too.
  EXPECT_EQ(table_.size(), 144u);
  for (std::string_view name : kRegisteredOperations) {
    Request request = requestFor(std::string(name));
    EXPECT_TRUE(table_.process(request, false)) << name;
  }
  ASSERT_EQ(receiver_.operations.size(), 144u);
  // The receiver appends in call order, so entry i must be the i-th name of the list.
  for (std::size_t i = 0; i < kRegisteredOperations.size(); ++i) {
    EXPECT_EQ(receiver_.operations[i], kRegisteredOperations[i]);
    EXPECT_EQ(receiver_.senders[i], &table_);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(OpProcessorTest, UnknownNamesAreDroppedAndLoggedUnlessQuiet) {
  // Near misses of bound names: other case, a trailing blank, a missing dot, and an empty name.
  // They show that the lookup neither trims nor folds case.
  const std::string kUnknown[] = {"GetSystemStatus", "getfilelist ", "getfolderjpg", "cancelsync",
                                  ""};
  for (const std::string& name : kUnknown) {
    EXPECT_FALSE(table_.hasOperation(name)) << "'" << name << "'";
    Request request = requestFor(name);
    EXPECT_FALSE(table_.process(request, false)) << "'" << name << "'";
    EXPECT_TRUE(log_.Contains("OpProcessor: Dropping Unhandled Message : " + name)) << name;
  }
  Request quiet = requestFor("GetSystemStatus");
  EXPECT_FALSE(table_.process(quiet, true));
  // The one line comes from the loop above; a count of 2 would mean that the quiet call had logged
  // as well.
  EXPECT_EQ(log_.Count("OpProcessor: Dropping Unhandled Message : GetSystemStatus"), 1);
  EXPECT_TRUE(receiver_.operations.empty());

  // The names that differ from these only by case, blank or dot are handled.
  for (const std::string name : {"getsystemstatus", "getfilelist", "getfolder.jpg", "CANCELSYNC"}) {
    Request request = requestFor(name);
    EXPECT_TRUE(table_.process(request, false)) << name;
  }
  // Exactly these four: none of the refused names reached the receiver.
  EXPECT_EQ(receiver_.operations, (std::vector<std::string>{"getsystemstatus", "getfilelist",
                                                            "getfolder.jpg", "CANCELSYNC"}));
}

TEST_F(OpProcessorTest, AHandlersExceptionIsLoggedByTypeAndTheRequestCountsAsHandled) {
  // Each case pairs what the handler throws with the log line of the catch branch that must take
  // it. AuthKeyException is expected in the std branch, not the Poco one.
  const struct {
    std::function<void(Request&)> action;
    std::string line;
  } kCases[] = {
      {[](Request&) { throw Poco::NotFoundException("no such folder"); },
       "m_ls->error(): Caught unhandled Poco exception [no such folder]"},
      {[](Request&) { throw std::runtime_error("bad form"); },
       "OpProcessor: Caught unhandled std exception [bad form]"},
      {[](Request&) { throw Data::AuthKeyException("bad key"); },
       "OpProcessor: Caught unhandled std exception [bad key]"},
      // The handler lets go of the request first: the line still names the operation.
      {[](Request& request) {
         // Empties the test's own pointer, as it is passed by reference all the way. Reading the
         // operation from the request after this would dereference null, so process must use the
         // copy it took beforehand.
         request.reset();
         throw 42;
       },
       "OpProcessor: Unhandled Exception Processing : getloglevel"},
  };
  for (const auto& c : kCases) {
    receiver_.action = c.action;
    Request request = requestFor("getloglevel");
    // A throwing handler still counts as handled; false is kept for names that have no handler.
    EXPECT_TRUE(table_.process(request, false));
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
  // Four cases, four lines: each exception is logged once and by one branch only.
  EXPECT_EQ(log_.Lines().size(), std::size(kCases));

  // The table goes on serving after a failed handler.
  receiver_.action = nullptr;
  Request next = requestFor("jobstatus");
  EXPECT_TRUE(table_.process(next, false));
  // The failed calls were recorded as well, under "getloglevel", so only the last entry is
  // compared.
  EXPECT_EQ(receiver_.operations.back(), "jobstatus");
}

TEST_F(OpProcessorTest, ANameIsBoundOnce) {
  Receiver other;
  // SetUp has already bound this name, so the second binding is refused.
  EXPECT_THROW(table_.addOperation("getsystemstatus", other.handler()), StdBootException);
  Request request = requestFor("getsystemstatus");
  EXPECT_TRUE(table_.process(request, false));
  // The refused handler is never called and the first binding still works.
  EXPECT_TRUE(other.operations.empty());
  EXPECT_EQ(receiver_.operations, std::vector<std::string>{"getsystemstatus"});
}

}  // namespace
}  // namespace Nelvor::System
