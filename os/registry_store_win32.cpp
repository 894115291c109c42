// os/registry_store_win32.cpp: the store on Windows' own registry, HKEY_LOCAL_MACHINE.
//
// Each call opens the key it works on and closes it again, in the view asked for: Windows itself
// sends SOFTWARE to SOFTWARE\WOW6432Node in the 32-bit view (KEY_WOW64_32KEY) and keeps
// CurrentControlSet as a link to the control set. A path that spells out SOFTWARE\WOW6432Node in
// the 32-bit view names the same key as SOFTWARE there, so that component is taken off before
// the call. Keys that always exist are refused to deletes here, before the registry is asked.
// Subkeys are listed in name order without regard to case, values in the order the registry
// gives them.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "os/registry_path.h"
#include "os/registry_store.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// An open registry key, closed when its owner goes.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  // The source is left null, so the handle is closed only once.
  Key(Key&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Key& operator=(Key&& o) noexcept {
    // The old handle passes to `o` and is closed when that object goes.
    std::swap(h_, o.h_);
    return *this;
  }
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Names the view outright, so the tree that is reached does not depend on whether the program
// itself is 32-bit or 64-bit.
REGSAM ViewFlag(RegistryView view) {
  return view == RegistryView::k32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

bool SameName(std::string_view a, std::string_view b) { return FoldedName(a) == FoldedName(b); }

// The path to hand the registry calls (below HKEY_LOCAL_MACHINE), and the same path as stored,
// for the keys that always exist.
struct KeyPath {
  // Without WOW6432Node where the 32-bit view already implies it, and in the wide form the
  // registry calls take.
  std::wstring api;
  // The components StoredKeyPath gives for the path in its view; RefusedIfPermanent checks these
  // and not `api`.
  std::vector<std::string> stored;
  std::string text;
};

hx::Result<KeyPath> PathOf(std::string_view path, RegistryView view) {
  auto parts = KeyPathParts(path);
  if (!parts) return std::unexpected(parts.error());
  auto stored = StoredKeyPath(path, view);
  if (!stored) return std::unexpected(stored.error());
  // In the 32-bit view SOFTWARE\WOW6432Node\Hx becomes SOFTWARE\Hx, in whatever case it is
  // written; the size test comes first because a path may be SOFTWARE alone. In the 64-bit view
  // the component stays, as it is the way to the 32-bit tree there.
  if (view == RegistryView::k32 && parts->size() >= 2 && SameName((*parts)[0], "SOFTWARE") &&
      SameName((*parts)[1], "WOW6432Node"))
    parts->erase(parts->begin() + 1);
  const std::string joined = JoinedKeyPath(*parts);
  return KeyPath{win32::Wide(joined), std::move(*stored), "HKEY_LOCAL_MACHINE\\" + joined};
}

std::unexpected<hx::Error> Failed(LSTATUS code, std::string_view op, const KeyPath& key) {
  return std::unexpected(
      win32::FromWin32(static_cast<DWORD>(code), std::string(op) + " registry key " + key.text));
}

hx::Result<Key> OpenKey(const KeyPath& key, RegistryView view, REGSAM access) {
  HKEY h = nullptr;
  const LSTATUS rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.api.c_str(), 0, access | ViewFlag(view), &h);
  if (rc != ERROR_SUCCESS) return Failed(rc, "open", key);
  return Key(h);
}

// Runs `f(key, path)` on the key `path` opened with `access`.
template <class F>
auto WithKey(std::string_view path, RegistryView view, REGSAM access, F&& f)
    -> decltype(f(std::declval<const Key&>(), std::declval<const KeyPath&>())) {
  // A refused path or a key that does not open ends the call before `f` runs. The key is closed
  // when this returns, so `f` must finish its work with the handle and not pass it on.
  auto key_path = PathOf(path, view);
  if (!key_path) return std::unexpected(key_path.error());
  auto key = OpenKey(*key_path, view, access);
  if (!key) return std::unexpected(key.error());
  return f(*key, *key_path);
}

hx::Status CheckValueTexts(std::string_view name, const RegistryValue& value) {
  // Checks the name, the text and each list entry whatever the value's type is, so nothing is
  // written when one of them is refused.
  if (auto ok = CheckRegistryText(name, "value name"); !ok) return ok;
  if (auto ok = CheckRegistryText(value.text, "value"); !ok) return ok;
  for (const auto& s : value.strings) {
    if (auto ok = CheckRegistryText(s, "value"); !ok) return ok;
  }
  return {};
}

// The bytes RegSetValueExW stores for `value`, and their type.
std::pair<DWORD, std::wstring> Encoded(const RegistryValue& value) {
  switch (value.type) {
    case RegistryType::kString:
      // RegSetValueExW expects string data to include its terminating null, which a wstring's size
      // does not count, so it is added as a character of its own.
      return {REG_SZ, win32::Wide(value.text) + L'\0'};
    case RegistryType::kExpandString:
      return {REG_EXPAND_SZ, win32::Wide(value.text) + L'\0'};
    case RegistryType::kMultiString: {
      std::wstring data;
      // Each string ends in a null and one more ends the list: {"A=1", "B"} becomes A=1\0B\0\0. An
      // empty list is the last null alone.
      for (const auto& s : value.strings) data += win32::Wide(s) + L'\0';
      data += L'\0';
      return {REG_MULTI_SZ, std::move(data)};
    }
    case RegistryType::kDword:
      // A number has no text form; WriteValue takes its bytes from value.number instead.
      break;
  }
  return {REG_DWORD, {}};
}

// The text of a string value's data, without its terminating nulls (a stored string need not
// have one).
std::wstring_view StoredText(const std::vector<BYTE>& data) {
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()),
                         data.size() / sizeof(wchar_t));
  const auto end = text.find(L'\0');
  return end == std::wstring_view::npos ? text : text.substr(0, end);
}

hx::Result<RegistryValue> Decoded(DWORD type, const std::vector<BYTE>& data, std::string_view name,
                                  const KeyPath& key) {
  switch (type) {
    case REG_SZ:
      return RegistryValue::String(win32::Utf8(StoredText(data)));
    case REG_EXPAND_SZ:
      return RegistryValue::ExpandString(win32::Utf8(StoredText(data)));
    case REG_MULTI_SZ: {
      std::wstring_view all(reinterpret_cast<const wchar_t*>(data.data()),
                            data.size() / sizeof(wchar_t));
      std::vector<std::string> strings;
      // Stops at an empty string, which marks the end of the list, or when the data runs out, so a
      // list stored without its final nulls still decodes. From A=1\0B\0\0 the passes take "A=1",
      // then "B", and the null left over ends the loop.
      while (!all.empty() && all.front() != L'\0') {
        const auto end = std::min(all.find(L'\0'), all.size());
        strings.push_back(win32::Utf8(all.substr(0, end)));
        all.remove_prefix(std::min(end + 1, all.size()));
      }
      return RegistryValue::MultiString(std::move(strings));
    }
    case REG_DWORD:
      // Fewer than four bytes cannot hold the number, so such a value goes on to the error below;
      // of longer data the first four bytes count.
      if (data.size() >= sizeof(DWORD)) {
        DWORD number = 0;
        std::copy_n(data.begin(), sizeof number, reinterpret_cast<BYTE*>(&number));
        return RegistryValue::Dword(number);
      }
      break;
    default:
      break;
  }
  // Reached for types without a case above, such as REG_BINARY or REG_QWORD, and for REG_DWORD
  // data that is too short. The caller gets an error and not the raw bytes.
  return hx::Fail(hx::kInvalidArgument, "registry value \"" + std::string(name) + "\" of " +
                                            key.text + ": type " + std::to_string(type) +
                                            " is not read here");
}

// Names from an enumeration call (RegEnumKeyExW or RegEnumValueW) until it has no more.
template <class Enum>
hx::Result<std::vector<std::string>> Enumerated(const KeyPath& key, std::string_view op,
                                                Enum&& enumerate) {
  std::vector<std::string> names;
  std::vector<wchar_t> buf(256);
  for (DWORD i = 0;;) {
    // Set again on each pass because the call overwrites it: the buffer's room in characters goes
    // in, the name's length without its null comes out.
    DWORD len = static_cast<DWORD>(buf.size());
    const LSTATUS rc = enumerate(i, buf.data(), &len);
    if (rc == ERROR_NO_MORE_ITEMS) return names;
    // Asks for the same index again with a larger buffer. The sizes go 256, 1024, 4096, 16384, and
    // the last one holds 16383 characters and the null.
    if (rc == ERROR_MORE_DATA) {  // a longer name than the buffer: the longest allowed is 16383
      // When even 65536 characters are reported as too few, the cause is not a long name, so the
      // loop gives up instead of growing without end.
      if (buf.size() > 32768) return Failed(rc, op, key);
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != ERROR_SUCCESS) return Failed(rc, op, key);
    names.push_back(win32::Utf8(std::wstring_view(buf.data(), len)));
    ++i;
  }
}

hx::Status RefusedIfPermanent(const KeyPath& key) {
  if (!IsPermanentRegistryKey(key.stored)) return {};
  return hx::Fail(hx::kPermissionDenied, "delete registry key " + key.text + ": refused");
}

class Win32RegistryStore final : public RegistryStore {
 public:
  hx::Result<bool> KeyExists(std::string_view path, RegistryView view) override {
    auto key_path = PathOf(path, view);
    if (!key_path) return std::unexpected(key_path.error());
    auto key = OpenKey(*key_path, view, KEY_QUERY_VALUE);
    if (key) return true;
    // Only "not found" is an answer here; a key that exists but may not be opened stays an error
    // and is not reported as absent.
    if (hx::is(key.error(), hx::kNotFound)) return false;
    return std::unexpected(key.error());
  }

  hx::Status CreateKey(std::string_view path, RegistryView view) override {
    auto key_path = PathOf(path, view);
    if (!key_path) return std::unexpected(key_path.error());
    HKEY h = nullptr;
    // Succeeds as well when the key is already there, and creates missing parent keys on the way.
    // The disposition is not asked for, so the caller is not told which of the two happened.
    const LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path->api.c_str(), 0, nullptr,
                                         REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | ViewFlag(view),
                                         nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return Failed(rc, "create", *key_path);
    ::RegCloseKey(h);
    return {};
  }

  hx::Status CheckWritable() override {
    HKEY h = nullptr;
    // Asks for the rights to set values and create subkeys but changes nothing: whether the open
    // succeeds is the answer.
    const LSTATUS rc =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &h);
    if (rc != ERROR_SUCCESS)
      return std::unexpected(win32::FromWin32(static_cast<DWORD>(rc),
                                              "open HKEY_LOCAL_MACHINE\\SOFTWARE for writing"));
    ::RegCloseKey(h);
    return {};
  }

  hx::Status DeleteKey(std::string_view path, RegistryView view) override {
    auto key_path = PathOf(path, view);
    if (!key_path) return std::unexpected(key_path.error());
    if (auto ok = RefusedIfPermanent(*key_path); !ok) return ok;
    // A key that still has subkeys is refused with ERROR_ACCESS_DENIED.
    const LSTATUS rc =
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_path->api.c_str(), ViewFlag(view), 0);
    if (rc != ERROR_SUCCESS) return Failed(rc, "delete", *key_path);
    return {};
  }

  hx::Status DeleteTree(std::string_view path, RegistryView view) override {
    auto key_path = PathOf(path, view);
    if (!key_path) return std::unexpected(key_path.error());
    // Must come before the tree is emptied: a refusal at the final delete would come when the
    // contents were already gone.
    if (auto ok = RefusedIfPermanent(*key_path); !ok) return ok;
    {
      // The block around this closes the handle before the key itself is deleted, because Windows
      // keeps a deleted key until the last handle to it is closed.
      auto key = OpenKey(*key_path, view,
                         DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE);
      if (!key) return std::unexpected(key.error());
      // Empties the key: its subkeys, all the way down, and its values.
      const LSTATUS rc = ::RegDeleteTreeW(key->get(), nullptr);
      if (rc != ERROR_SUCCESS) return Failed(rc, "delete the subkeys of", *key_path);
    }
    // RegDeleteTreeW without a subkey name leaves the key itself in place, so it is removed here.
    // If this step fails, the key remains, but empty.
    const LSTATUS rc =
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_path->api.c_str(), ViewFlag(view), 0);
    if (rc != ERROR_SUCCESS) return Failed(rc, "delete", *key_path);
    return {};
  }

  hx::Result<std::vector<std::string>> SubKeyNames(std::string_view path,
                                                   RegistryView view) override {
    return WithKey(
        path, view, KEY_ENUMERATE_SUB_KEYS,
        [](const Key& key, const KeyPath& key_path) -> hx::Result<std::vector<std::string>> {
          auto names =
              Enumerated(key_path, "list the subkeys of", [&](DWORD i, wchar_t* buf, DWORD* len) {
                return ::RegEnumKeyExW(key.get(), i, buf, len, nullptr, nullptr, nullptr, nullptr);
              });
          if (!names) return names;
          // RegEnumKeyExW promises no order. Sorting by the folded name puts "b" between "A" and
          // "C".
          std::ranges::stable_sort(*names, {}, [](const std::string& n) { return FoldedName(n); });
          return names;
        });
  }

  hx::Result<std::vector<std::string>> ValueNames(std::string_view path,
                                                  RegistryView view) override {
    return WithKey(path, view, KEY_QUERY_VALUE, [](const Key& key, const KeyPath& key_path) {
      return Enumerated(key_path, "list the values of", [&](DWORD i, wchar_t* buf, DWORD* len) {
        return ::RegEnumValueW(key.get(), i, buf, len, nullptr, nullptr, nullptr, nullptr);
      });
    });
  }

  hx::Result<RegistryValue> ReadValue(std::string_view path, RegistryView view,
                                      std::string_view name) override {
    return WithKey(
        path, view, KEY_QUERY_VALUE,
        [&](const Key& key, const KeyPath& key_path) -> hx::Result<RegistryValue> {
          const std::wstring wname = win32::Wide(name);
          std::vector<BYTE> data(256);
          for (;;) {
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(data.size());
            const LSTATUS rc =
                ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, data.data(), &size);
            // Takes the reported size but at least doubles the buffer, so each retry has more room
            // even if another process keeps enlarging the value. From 256 bytes, a reported 300
            // gives 512 and a reported 5000 gives 5000.
            if (rc == ERROR_MORE_DATA) {  // grown meanwhile, or larger than the first buffer
              data.resize(std::max<std::size_t>(size, data.size() * 2));
              continue;
            }
            if (rc != ERROR_SUCCESS)
              return std::unexpected(win32::FromWin32(
                  static_cast<DWORD>(rc),
                  "read registry value \"" + std::string(name) + "\" of " + key_path.text));
            // Cuts off the unused end of the buffer, because Decoded takes data.size() as the
            // length of the value.
            data.resize(size);
            return Decoded(type, data, name, key_path);
          }
        });
  }

  hx::Status WriteValue(std::string_view path, RegistryView view, std::string_view name,
                        const RegistryValue& value) override {
    // Runs before the key is opened, so a refused text gives its own error even when the key is
    // absent.
    if (auto ok = CheckValueTexts(name, value); !ok) return ok;
    return WithKey(
        path, view, KEY_SET_VALUE, [&](const Key& key, const KeyPath& key_path) -> hx::Status {
          auto [type, text] = Encoded(value);
          const DWORD number = value.number;
          const BYTE* bytes = type == REG_DWORD ? reinterpret_cast<const BYTE*>(&number)
                                                : reinterpret_cast<const BYTE*>(text.data());
          // Counted in bytes and with the null: "ab" is three characters of two bytes each, so 6,
          // while a number is 4.
          const DWORD size = type == REG_DWORD ? DWORD{sizeof number}
                                               : static_cast<DWORD>(text.size() * sizeof(wchar_t));
          const LSTATUS rc =
              ::RegSetValueExW(key.get(), win32::Wide(name).c_str(), 0, type, bytes, size);
          if (rc != ERROR_SUCCESS)
            return std::unexpected(win32::FromWin32(
                static_cast<DWORD>(rc),
                "write registry value \"" + std::string(name) + "\" of " + key_path.text));
          return {};
        });
  }

  hx::Status DeleteValue(std::string_view path, RegistryView view, std::string_view name) override {
    return WithKey(
        path, view, KEY_SET_VALUE, [&](const Key& key, const KeyPath& key_path) -> hx::Status {
          const LSTATUS rc = ::RegDeleteValueW(key.get(), win32::Wide(name).c_str());
          if (rc != ERROR_SUCCESS)
            return std::unexpected(win32::FromWin32(
                static_cast<DWORD>(rc),
                "delete registry value \"" + std::string(name) + "\" of " + key_path.text));
          return {};
        });
  }
};

}  // namespace

RegistryStore& DefaultRegistryStore() {
  static Win32RegistryStore store;
  return store;
}

std::string ExpandEnvironmentReferences(std::string_view text) {
  const std::wstring in = win32::Wide(text);
  std::wstring out(in.size() + 64, L'\0');
  for (;;) {
    const DWORD n =
        ::ExpandEnvironmentStringsW(in.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return std::string(text);  // left as written when it cannot be expanded
    // The call returns the size it needs, null included, whether or not the text fitted. With a
    // buffer of 67 characters, a result of 6 means five characters of text, and a result of 100
    // means growing to 100 and asking again.
    if (n <= out.size()) {
      out.resize(n - 1);  // n counts the terminating null
      return win32::Utf8(out);
    }
    out.resize(n);
  }
}

}  // namespace hx::os
