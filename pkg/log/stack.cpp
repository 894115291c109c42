#include "pkg/log/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "pkg/errors/error.h"

namespace hx::log {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    Dl_info info{};
    char line[64];
    std::snprintf(line, sizeof line, "#%d %p ", i - 1, frames[i]);
    out += line;
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      out += Demangle(info.dli_sname);
    } else {
      out += "??";
    }
    if (info.dli_fname != nullptr) {
      out += " in ";
      out += info.dli_fname;
    }
    out += '\n';
  }
  return out;
}

std::string DescribeException(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
    return "no exception";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const hx::Error& err) {
    return err.message();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return "unknown exception" + (t ? " of type " + Demangle(t->name()) : std::string());
  }
}

}  // namespace hx::log
