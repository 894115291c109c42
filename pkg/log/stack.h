// pkg/log/stack.h: texts for the "stack" and "panic" attributes of fault records.
#pragma once

#include <exception>
#include <string>

namespace hx::log {

// The calling thread's stack, one frame per line, innermost first, names demangled where the
// symbol is known. Leaves out the frames of StackTrace itself.
std::string StackTrace();

// The text of an exception in flight: what() of a std::exception, the message of an hx::Error,
// otherwise "unknown exception" and the type's name. Call it inside a catch block.
std::string DescribeException(std::exception_ptr e);

}  // namespace hx::log
