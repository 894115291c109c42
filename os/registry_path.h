// os/registry_path.h: the rules of registry_store.h on key paths and texts, shared by every
// store: how a path names a stored key (prefix, control set, view), which keys always exist, and
// which texts a key or value may hold.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/registry_store.h"
#include "pkg/errors/error.h"

namespace hx::os {

// The components of a key path as written, the HKEY_LOCAL_MACHINE prefix (or "HKLM") and one
// trailing backslash taken off. An empty path is the root. kInvalidArgument for an empty
// component ("a\\b") or a component that is not UTF-8.
hx::Result<std::vector<std::string>> KeyPathParts(std::string_view path);

// The components of a key path as stored: KeyPathParts, with CurrentControlSet as
// ControlSet001, and in the 32-bit view SOFTWARE\WOW6432Node in place of SOFTWARE.
hx::Result<std::vector<std::string>> StoredKeyPath(std::string_view path, RegistryView view);

// The stored paths of the keys that always exist and are never deleted: SOFTWARE and its
// WOW6432Node, SYSTEM, the control set with its Services and Control keys, and the machine
// environment.
const std::vector<std::vector<std::string>>& PermanentRegistryKeys();

// Whether a stored path (StoredKeyPath) is the root or one of PermanentRegistryKeys.
bool IsPermanentRegistryKey(const std::vector<std::string>& stored);

// Success when `text` is UTF-8; kInvalidArgument naming `what` ("value name") otherwise.
hx::Status CheckRegistryText(std::string_view text, std::string_view what);

// The components joined with backslashes.
std::string JoinedKeyPath(const std::vector<std::string>& parts);

}  // namespace hx::os
