// system/op_processor.cpp
#include "platform/system/op_processor.h"

#include <Poco/Exception.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include <exception>

#include "platform/data/exceptions.h"

namespace Nelvor::System {

OpProcessor::OpProcessor()
    : m_ls(std::make_unique<Poco::LogStream>(Poco::Logger::get("Processor"),
                                             Poco::Message::PRIO_INFORMATION)) {}

OpProcessor::~OpProcessor() = default;

void OpProcessor::addOperation(const std::string& name, const Handler& handler) {
  // The table owns a clone, so the caller may pass a temporary delegate.
  std::unique_ptr<Handler> copy(handler.clone());
  // emplace never replaces an entry: on a duplicate name the first handler stays bound.
  if (!operations.emplace(name, std::move(copy)).second) {
    throw StdBootException("OpProcessor: Operation Already Registered : " + name);
  }
}

bool OpProcessor::process(Request& request, bool quiet) {
  // A copy: the handler may release the request before its exception reaches the log line.
  const std::string operation = request->getOperation();
  auto found = operations.find(operation);
  if (found == operations.end()) {
    if (!quiet) {
      // error() sets the priority for the line, and the newline from std::endl passes it to the
      // logger.
      m_ls->error() << "OpProcessor: Dropping Unhandled Message : " << operation << std::endl;
    }
    return false;
  }
  try {
    // The request goes on by reference, so a handler that resets it also empties the caller's
    // pointer.
    found->second->notify(this, request);
  } catch (const Poco::Exception& e) {
    // Must precede the std::exception branch, since Poco::Exception derives from it. message()
    // gives only the text, such as "no such folder", without the exception's class name.
    m_ls->error() << "m_ls->error(): Caught unhandled Poco exception [" << e.message() << "]"
                  << std::endl;
  } catch (const std::exception& e) {
    m_ls->error() << "OpProcessor: Caught unhandled std exception [" << e.what() << "]"
                  << std::endl;
  } catch (...) {
    // Reached by thrown values that are not exceptions, such as an int; with no text to show, the
    // line names the operation.
    m_ls->error() << "OpProcessor: Unhandled Exception Processing : " << operation << std::endl;
  }
  return true;
}

bool OpProcessor::hasOperation(const std::string& name) const { return operations.contains(name); }

}  // namespace Nelvor::System
