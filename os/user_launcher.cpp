// os/user_launcher.cpp: what starting a program as another user checks first, the same on every
// platform.
#include "os/user_launcher.h"

namespace hx::os {
namespace {

// The search covers the string's whole length. System calls that take C strings would cut "a\0b"
// to "a" and so act on another name.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// Built without the password, since it goes into error texts: program /bin/true, domain CORP and
// user root give start "/bin/true" as user "CORP\root".
std::string AsUserText(const LaunchOptions& options, const UserCredentials& c) {
  const std::string account = c.domain.empty() ? c.username : c.domain + "\\" + c.username;
  return "start \"" + options.program + "\" as user \"" + account + "\"";
}

// Returns the first failure found, else a successful Status. It looks nothing up, so a refusal
// depends on the texts and options alone.
hx::Status CheckAsUserTexts(const LaunchOptions& options, const UserCredentials& c) {
  if (HasNul(c.username) || HasNul(c.domain) || HasNul(c.password) || HasNul(options.program)) {
    return hx::Fail(hx::kInvalidArgument, AsUserText(options, c) + ": a text holds a NUL character");
  }
  for (const auto& a : options.args) {
    if (HasNul(a)) {
      return hx::Fail(hx::kInvalidArgument, AsUserText(options, c) + ": an argument holds a NUL character");
    }
  }
  using Kind = StdStream::Kind;
  for (const StdStream& s : {options.stdin_stream, options.stdout_stream, options.stderr_stream}) {
    if (s.kind != Kind::kDefault && s.kind != Kind::kInherit) {
      return hx::Fail(hx::kInvalidArgument,
                      AsUserText(options, c) + ": the standard streams of another user's program are inherited");
    }
  }
  if (options.detached) {
    return hx::Fail(hx::kInvalidArgument, AsUserText(options, c) + ": another user's program cannot be detached");
  }
  return {};
}

}  // namespace hx::os
