// os/user_launcher.h: starts a program under another user's account.
//
// LaunchAsUser() starts `options.program` with `options.args` as the account named by
// `credentials` (user name, domain, password), with the environment (and `options.env` added),
// working folder (`options.working_folder` when given), process group and end-with-parent
// behaviour of ProcessLauncher::Launch. Standard streams are inherited: the capture flags are
// ignored, and any other choice of stream, like a detached launch, is refused with
// kInvalidArgument. The password is never logged nor put in an error text.
//
// On POSIX the account is the local user `username` (the domain is not used); the switch needs
// the right to change user (root). A process without that right is refused with
// kPermissionDenied, whatever the credentials; an unknown user gives kNotFound; a text holding a
// NUL character gives kInvalidArgument. The POSIX system offers no check of the password without
// an authentication service, so the password is not checked there: the account is only switched
// to, which only a privileged process may do. The Windows form logs on with the password.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "os/process_launcher.h"
#include "pkg/errors/error.h"

namespace hx::os {

struct UserCredentials {
  std::string username;
  std::string password;  // never logged
  std::string domain;
};

// "start \"<program>\" as user \"[<domain>\\]<user>\"", the start of LaunchAsUser's error texts.
std::string AsUserText(const LaunchOptions& options, const UserCredentials& credentials);
// kInvalidArgument when the program, an argument or a credential holds a NUL character, when a
// standard stream is chosen other than inherited, or for a detached start.
hx::Status CheckAsUserTexts(const LaunchOptions& options, const UserCredentials& credentials);

hx::Result<std::unique_ptr<ChildProcess>> LaunchAsUser(const LaunchOptions& options,
                                                       const UserCredentials& credentials);

}  // namespace hx::os
