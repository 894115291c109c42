// cmake/ubsan_log_path.cpp: makes UndefinedBehaviorSanitizer honour its log_path beside
// AddressSanitizer, linked into every program of a g++ build with both (HX_SANITIZE=
// address,undefined).
//
// g++ links the two runtimes as two shared libraries, libasan and libubsan, each with its own copy
// of the common sanitizer code. libubsan initialises itself at its first report, and its calls of
// the common code's exported functions reach libasan's copy: the report path it reads from
// UBSAN_OPTIONS becomes AddressSanitizer's, while its own report stays on standard error, where a
// program whose output nobody keeps (a server or child program ended at a test's teardown) leaves
// no trace of it. libubsan calls __ubsan_on_report with every report, before it prints it: the
// first call gives libubsan's own copy UBSAN_OPTIONS' log_path and AddressSanitizer's copy
// ASAN_OPTIONS' log_path back. Only the C library is used here: this runs inside a report.
#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The value of log_path in a sanitizer's option string ("a=1:log_path=/x/y:b=2"), copied into
// `out`; "stderr" when the string has none (or one too long for `out`).
void LogPath(const char* options, char* out, std::size_t size) {
  std::strcpy(out, "stderr");
  if (options == nullptr) return;
  constexpr char kKey[] = "log_path=";
  constexpr std::size_t kKeyLength = sizeof kKey - 1;
  for (const char* p = options; *p != '\0';) {
    const char* end = p + std::strcspn(p, ": \t\n");
    const std::size_t length = static_cast<std::size_t>(end - p);
    if (length > kKeyLength && length - kKeyLength < size &&
        std::strncmp(p, kKey, kKeyLength) == 0) {
      std::memcpy(out, p + kKeyLength, length - kKeyLength);
      out[length - kKeyLength] = '\0';
    }
    p = *end != '\0' ? end + 1 : end;
  }
}

// The loaded library whose file name starts with `name` ("libasan.so"), or null; its version is
// the compiler's.
void* Loaded(const char* name) {
  struct Search {
    const char* name;
    void* found;
  } search{name, nullptr};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const char* slash = std::strrchr(info->dlpi_name, '/');
        const char* file = slash != nullptr ? slash + 1 : info->dlpi_name;
        if (std::strncmp(file, s->name, std::strlen(s->name)) != 0) return 0;
        s->found = ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
        return 1;
      },
      &search);
  return search.found;
}

// Sets the report path of the runtime library `name` (when loaded) to the log_path of `variable`.
void SetReportPath(const char* name, const char* variable) {
  void* library = Loaded(name);
  if (library == nullptr) return;
  using SetPath = void (*)(const char*);
  auto set = reinterpret_cast<SetPath>(::dlsym(library, "__sanitizer_set_report_path"));
  if (set != nullptr) {
    char path[4096];
    LogPath(std::getenv(variable), path, sizeof path);
    set(path);
  }
  ::dlclose(library);
}

}  // namespace

extern "C" void __ubsan_on_report() {
  static const bool kSet = [] {
    SetReportPath("libubsan.so", "UBSAN_OPTIONS");
    SetReportPath("libasan.so", "ASAN_OPTIONS");
    return true;
  }();
  (void)kSet;
}
