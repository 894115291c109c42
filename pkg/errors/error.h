// pkg/errors/error.h: errors as values for the scanner, messenger, orchestrator and setup tools.
//
// An hx::Error carries a std::error_code (the kind callers branch on, compared by identity with
// hx::is) and the text of what went wrong, with the context that callers added in front of it:
//   wrap(err, "claim network")   reads "claim network: <cause>"
//   join(err, "scan failed")     reads "scan failed\n<cause>"   (context and cause on two lines)
//   join({a, b})                 reads "<a>\n<b>" and is() matches the codes of both.
//   enclose("run x: ", err, ": out") reads "run x: <cause>: out" (the cause in the middle).
// Sentinels are error codes. The common ones are below; a component makes its own with
// hx::Sentinel("text"), which hands out a code that no other call returns.
//
// Errors are small immutable values: copying one copies a text and a short vector of codes.
// Everything here is thread-safe; Sentinel() may be called concurrently (static initialisation).
#pragma once

#include <cerrno>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hx {

// Codes of the built-in sentinels (category "hx").
enum class Errc {
  kOk = 0,
  kUnknown,           // an error without a more specific kind
  kNotFound,          // a file, key, record or route that does not exist
  kAlreadyExists,     // a create that found something in place
  kPermissionDenied,  // the system or a peer refused the access
  kInvalidArgument,   // bad input: a value outside what the operation takes
  kLimitReached,      // a system or configured limit (watches, descriptors, sizes)
  kTimeout,           // a deadline passed
  kCanceled,          // the caller's stop token was triggered
  kClosed,            // the queue, watcher, store or connection was closed
  kOverflow,          // events were lost: whatever depends on them must be re-read
  kUnavailable,       // a server or peer could not be reached
  kIO,                // an input/output failure of the system
  kCorrupt,           // stored or received data that does not decode
  kInternal,          // a broken invariant
};

const std::error_category& hx_category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), hx_category()};
}

inline const std::error_code kUnknown = make_error_code(Errc::kUnknown);
inline const std::error_code kNotFound = make_error_code(Errc::kNotFound);
inline const std::error_code kAlreadyExists = make_error_code(Errc::kAlreadyExists);
inline const std::error_code kPermissionDenied = make_error_code(Errc::kPermissionDenied);
inline const std::error_code kInvalidArgument = make_error_code(Errc::kInvalidArgument);
inline const std::error_code kLimitReached = make_error_code(Errc::kLimitReached);
inline const std::error_code kTimeout = make_error_code(Errc::kTimeout);
inline const std::error_code kCanceled = make_error_code(Errc::kCanceled);
inline const std::error_code kClosed = make_error_code(Errc::kClosed);
inline const std::error_code kOverflow = make_error_code(Errc::kOverflow);
inline const std::error_code kUnavailable = make_error_code(Errc::kUnavailable);
inline const std::error_code kIO = make_error_code(Errc::kIO);
inline const std::error_code kCorrupt = make_error_code(Errc::kCorrupt);
inline const std::error_code kInternal = make_error_code(Errc::kInternal);

// Returns a code of its own for a component's sentinel; `text` is what message() says for it.
// Call it once per sentinel, typically as `inline const std::error_code kX = hx::Sentinel("..")`.
std::error_code Sentinel(std::string_view text);

class Error {
 public:
  // An error of kind `code` whose text is `text` (the code's own message when empty).
  Error(std::error_code code, std::string text);
  explicit Error(std::error_code code) : Error(code, std::string()) {}
  // A plain error with a text: kind kUnknown.
  explicit Error(std::string text) : Error(kUnknown, std::move(text)) {}

  // The kind of the innermost cause (the first error of a join).
  const std::error_code& code() const noexcept { return codes_.front(); }
  // Every kind in the chain; is() looks at all of them.
  const std::vector<std::error_code>& codes() const noexcept { return codes_; }
  // The whole text, context first.
  const std::string& message() const noexcept { return text_; }
  const char* what() const noexcept { return text_.c_str(); }

 private:
  friend Error wrap(Error err, std::string_view context);
  friend Error join(Error cause, std::string_view context);
  friend Error join(std::initializer_list<Error> errors);
  friend Error because(Error err, const Error& cause);
  friend Error enclose(std::string_view before, Error err, std::string_view after);
  friend Error also(Error err, const std::error_code& code);
  std::vector<std::error_code> codes_;
  std::string text_;
};

// "<context>: <cause>", same kind.
Error wrap(Error err, std::string_view context);
// "<context>\n<cause>", same kind.
Error join(Error cause, std::string_view context);
// Several errors as one: texts on separate lines, kinds of all of them.
Error join(std::initializer_list<Error> errors);
// An error that happened because of `cause` (a cancellation and what cancelled it):
// "<err>: <cause>", kinds of both.
Error because(Error err, const Error& cause);
// "<before><cause><after>", same kind: for messages whose cause stands in the middle, such as
// "run php: <cause>: <output>".
Error enclose(std::string_view before, Error err, std::string_view after);
// The same error, also of kind `code` (is() matches it; code() and the text stay): for a
// detail that callers read back, such as the system's own error number beside the kind.
Error also(Error err, const std::error_code& code);
// True when `code` is the kind of `err` or of any error it was joined with.
bool is(const Error& err, const std::error_code& code) noexcept;

// errno of a failed system call `op` (for example "open /x/y") as an Error: ENOENT, ENOTDIR and
// ESRCH (no such process) become kNotFound, EACCES/EPERM kPermissionDenied, EEXIST
// kAlreadyExists, EMFILE/ENFILE/ENOSPC/ENOMEM kLimitReached, ETIMEDOUT kTimeout, ECANCELED
// kCanceled, others kIO. The text is "<op>: <strerror>".
Error FromErrno(int err, std::string_view op);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::error_code code, std::string text) {
  return std::unexpected(Error(code, std::move(text)));
}
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace hx

template <>
struct std::is_error_code_enum<hx::Errc> : std::true_type {};
