#include "pkg/log/stack.h"

#include <cxxabi.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <execinfo.h>
#endif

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

#ifdef _WIN32
// Without debug symbols a Windows frame is its address and the module holding it.
std::string StackTrace() {
  void* frames[64];
  USHORT n = ::RtlCaptureStackBackTrace(1, 64, frames, nullptr);  // leaves out this function
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "#%u %p ??", static_cast<unsigned>(i), frames[i]);
    out += line;
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH];
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) &&
        ::GetModuleFileNameW(module, name, MAX_PATH) > 0) {
      char utf8[MAX_PATH * 3];
      int len = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
      if (len > 0) {
        out += " in ";
        out += utf8;
      }
    }
    out += '\n';
  }
  return out;
}
#else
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
#endif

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
