// os/registry_store.h: the keys and values of HKEY_LOCAL_MACHINE.
//
// Key paths are texts below HKEY_LOCAL_MACHINE, separated by backslashes
// ("SYSTEM\CurrentControlSet\Services\hxsched"); a leading "HKEY_LOCAL_MACHINE\" or "HKLM\" is
// taken off. Key and value names compare without regard to case and keep the case they were
// created with. Paths are read in one of two views, as a 32-bit and a 64-bit Windows program see
// the registry: in the 32-bit view "SOFTWARE\X" is "SOFTWARE\WOW6432Node\X"; everything else is
// shared. "SYSTEM\CurrentControlSet" and "SYSTEM\ControlSet001" are the same keys.
//
// Values are typed: a string (REG_SZ), an expandable string (REG_EXPAND_SZ), a list of strings
// (REG_MULTI_SZ) or a 32-bit number (REG_DWORD). The value named "" is the key's default value.
// Reads give the text as stored; ReadExpanded (a call of its own) replaces %NAME% references
// with this process's environment variables.
//
// Some keys always exist and cannot be deleted: SOFTWARE, SOFTWARE\WOW6432Node, SYSTEM,
// SYSTEM\ControlSet001 with its Services key, and the machine environment,
// kMachineEnvironmentKey, whose values are the machine-wide environment variables.
//
// Errors: kNotFound for an absent key or value (absent keys told apart from every other failure,
// as Windows' code 2), kPermissionDenied for a change this process may not make (the store
// cannot be written, or the key was opened read-only), kInvalidArgument for a malformed path, a
// text that is not UTF-8, or a value of another type than asked for; others from the system.
//
// Thread-safety: a store may be used from any thread and by several processes at once; each
// change is atomic. A RegistryKey is a small value (store, path, view, access) that may be copied
// and used from any thread; it does not keep the key alive: once the key is deleted, its
// operations fail with kNotFound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::os {

inline constexpr char kMachineEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

enum class RegistryView { k64, k32 };
enum class RegistryAccess { kRead, kReadWrite };
enum class RegistryType { kString, kExpandString, kMultiString, kDword };

struct RegistryValue {
  RegistryType type = RegistryType::kString;
  std::string text;                  // kString, kExpandString
  std::vector<std::string> strings;  // kMultiString
  std::uint32_t number = 0;          // kDword

  static RegistryValue String(std::string text) {
    RegistryValue v;
    v.text = std::move(text);
    return v;
  }
  static RegistryValue ExpandString(std::string text) {
    RegistryValue v;
    v.type = RegistryType::kExpandString;
    v.text = std::move(text);
    return v;
  }
  static RegistryValue MultiString(std::vector<std::string> strings) {
    RegistryValue v;
    v.type = RegistryType::kMultiString;
    v.strings = std::move(strings);
    return v;
  }
  static RegistryValue Dword(std::uint32_t number) {
    RegistryValue v;
    v.type = RegistryType::kDword;
    v.number = number;
    return v;
  }
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class RegistryKey;

// The store's operations on one key, named by its path in a view. RegistryKey is the usual way
// to call them.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // Creates the key and its missing parents (an existing key is no error) and opens it for
  // reading and writing.
  hx::Result<RegistryKey> Create(std::string_view path, RegistryView view = RegistryView::k64);
  // Opens an existing key. kNotFound when absent; kPermissionDenied for kReadWrite when the
  // store may not be written.
  hx::Result<RegistryKey> Open(std::string_view path, RegistryAccess access,
                               RegistryView view = RegistryView::k64);

  // Whether the key exists.
  virtual hx::Result<bool> KeyExists(std::string_view path, RegistryView view) = 0;
  // See Create.
  virtual hx::Status CreateKey(std::string_view path, RegistryView view) = 0;
  // kPermissionDenied when a change of the store is refused to this process.
  virtual hx::Status CheckWritable() = 0;
  // Deletes the key alone, with its values: kNotFound when it does not exist,
  // kPermissionDenied when it still has subkeys or always exists.
  virtual hx::Status DeleteKey(std::string_view path, RegistryView view) = 0;
  // Deletes the key with all its subkeys; kNotFound when it does not exist.
  virtual hx::Status DeleteTree(std::string_view path, RegistryView view) = 0;
  // Names of the subkeys, ordered by name without regard to case.
  virtual hx::Result<std::vector<std::string>> SubKeyNames(std::string_view path,
                                                           RegistryView view) = 0;
  // Names of the values ("" for a default value), in the order they were first written; on
  // Windows in the order the registry gives them, which is that order there too.
  virtual hx::Result<std::vector<std::string>> ValueNames(std::string_view path,
                                                          RegistryView view) = 0;
  // The value; kNotFound when the key or the value is absent.
  virtual hx::Result<RegistryValue> ReadValue(std::string_view path, RegistryView view,
                                              std::string_view name) = 0;
  // Writes (creates or replaces) the value of an existing key; kNotFound when the key is absent.
  virtual hx::Status WriteValue(std::string_view path, RegistryView view, std::string_view name,
                                const RegistryValue& value) = 0;
  // Deletes the value; kNotFound when the key or the value is absent.
  virtual hx::Status DeleteValue(std::string_view path, RegistryView view,
                                 std::string_view name) = 0;
};

// An open key. Writes through a key opened kRead fail with kPermissionDenied.
class RegistryKey {
 public:
  RegistryKey(RegistryStore& store, std::string path, RegistryView view, RegistryAccess access)
      : store_(&store), path_(std::move(path)), view_(view), access_(access) {}

  const std::string& Path() const { return path_; }
  RegistryView View() const { return view_; }
  RegistryAccess Access() const { return access_; }

  hx::Result<std::vector<std::string>> SubKeyNames() const;
  hx::Result<std::vector<std::string>> ValueNames() const;
  // The value as stored; kNotFound when absent.
  hx::Result<RegistryValue> Read(std::string_view name) const;
  // The text of a string or expandable string value, unexpanded; kInvalidArgument for another
  // type.
  hx::Result<std::string> ReadString(std::string_view name) const;
  // As ReadString, with %NAME% references expanded from this process's environment.
  hx::Result<std::string> ReadExpanded(std::string_view name) const;
  hx::Status Write(std::string_view name, const RegistryValue& value) const;
  hx::Status WriteString(std::string_view name, std::string text) const {
    return Write(name, RegistryValue::String(std::move(text)));
  }
  hx::Status DeleteValue(std::string_view name) const;
  // Opens (or creates) a subkey, with this key's view and access.
  hx::Result<RegistryKey> OpenSubKey(std::string_view name) const;
  hx::Result<RegistryKey> CreateSubKey(std::string_view name) const;

 private:
  hx::Status CheckWrite() const;
  RegistryStore* store_;
  std::string path_;
  RegistryView view_;
  RegistryAccess access_;
};

// The form in which names of keys, values and services compare: ASCII letters in lower case.
std::string FoldedName(std::string_view name);

// On Linux, the store of the state folder (os/state_folder.h) named when each call is made: every
// test with a folder of its own sees a registry of its own. On Windows, the machine's registry.
// Lives as long as the process.
RegistryStore& DefaultRegistryStore();

// Replaces each %NAME% in `text` whose variable `lookup` knows by its value, as Windows expands
// REG_EXPAND_SZ texts: a reference to an unknown variable stays as written, and its closing "%"
// may open the next reference; a lone "%" stays.
std::string ExpandEnvironmentReferences(
    std::string_view text,
    const std::function<std::optional<std::string>(std::string_view name)>& lookup);
// The same with this process's environment, whose names compare without regard to case (on
// Windows by ExpandEnvironmentStringsW).
std::string ExpandEnvironmentReferences(std::string_view text);

}  // namespace hx::os
