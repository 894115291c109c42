// system/op_processor.h: the user manager's operation table, from operation name to handler.
//
// Each entry binds one operation name (an exact, case-sensitive text) to one delegate; the user
// manager binds every name to a Poco::Delegate on itself and one of its handler methods, which
// take the sender (this table) and the shared request. The table is filled once, before the
// first request, and only read afterwards.
//
// process() calls the handler of the request's operation. A handler's exception ends at this
// table: it is logged at error level on the logger "Processor" and the request is considered
// handled (it gets no answer from here).
//
// Thread-safety: addOperation must not run concurrently with anything else. process() is meant
// for the user manager's one worker thread; the table's log stream is not shared with others.
#pragma once

#include <Poco/AbstractDelegate.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/data/message.h"

namespace Poco {
class LogStream;
}

namespace Nelvor::System {

class OpProcessor {
 public:
  using Request = std::shared_ptr<Data::Message>;
  using Handler = Poco::AbstractDelegate<Request>;

  OpProcessor();
  OpProcessor(const OpProcessor&) = delete;
  OpProcessor& operator=(const OpProcessor&) = delete;
  ~OpProcessor();

  // Binds `name` to a copy of `handler`. Throws StdBootException when the name is already bound.
  void addOperation(const std::string& name, const Handler& handler);

  // Calls the handler bound to the request's operation, with this table as sender. False only
  // when no handler is bound to it (logged unless `quiet`); true also when the handler threw.
  bool process(Request& request, bool quiet);

  // True when a handler is bound to exactly this name.
  bool hasOperation(const std::string& name) const;
  std::size_t size() const { return operations.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<Handler>> operations;
  std::unique_ptr<Poco::LogStream> m_ls;  // logger "Processor", priority information
};

}  // namespace Nelvor::System
