/*
 * Provides the parts of the registry interface that do not depend on where keys are kept.
 * RegistryStore's Create and Open check the store and hand out a RegistryKey, which holds only a
 * path, view and access and passes each call back to the store's virtual methods. Writes through a
 * key first pass its own access check, then whatever the store decides. Reading with expansion
 * goes from Read through ReadString to ExpandEnvironmentReferences.
 */
#include "os/registry_store.h"

#include <algorithm>

namespace hx::os {
namespace {

// An empty path is the root; joining it with a backslash would put an empty name in front, which
// key paths do not allow.
std::string SubPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "\\" + std::string(name);
}

}  // namespace

// Works on ASCII bytes only and without the locale, so the bytes of other UTF-8 characters pass
// through intact and names differing in the case of such letters stay different.
std::string FoldedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

hx::Result<RegistryKey> RegistryStore::Create(std::string_view path, RegistryView view) {
  if (auto made = CreateKey(path, view); !made) return std::unexpected(made.error());
  return RegistryKey(*this, std::string(path), view, RegistryAccess::kReadWrite);
}

hx::Result<RegistryKey> RegistryStore::Open(std::string_view path, RegistryAccess access,
                                            RegistryView view) {
  // Checked before existence, so on a store that may not be written a read-write open of an absent
  // key reports the refusal, not kNotFound.
  if (access == RegistryAccess::kReadWrite) {
    if (auto ok = CheckWritable(); !ok) return std::unexpected(ok.error());
  }
  auto exists = KeyExists(path, view);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return hx::Fail(hx::kNotFound, "registry key " + std::string(path) + ": not found");
  return RegistryKey(*this, std::string(path), view, access);
}

// Looks only at the access the key was opened with, without asking the store.
hx::Status RegistryKey::CheckWrite() const {
  if (access_ == RegistryAccess::kReadWrite) return {};
  return hx::Fail(hx::kPermissionDenied, "registry key " + path_ + ": opened for reading only");
}

hx::Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  return store_->SubKeyNames(path_, view_);
}

hx::Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  return store_->ValueNames(path_, view_);
}

hx::Result<RegistryValue> RegistryKey::Read(std::string_view name) const {
  return store_->ReadValue(path_, view_, name);
}

hx::Result<std::string> RegistryKey::ReadString(std::string_view name) const {
  auto value = Read(name);
  if (!value) return std::unexpected(value.error());
  if (value->type != RegistryType::kString && value->type != RegistryType::kExpandString)
    return hx::Fail(hx::kInvalidArgument,
                    "registry value \"" + std::string(name) + "\" of " + path_ + ": not a string");
  return std::move(value->text);
}

hx::Result<std::string> RegistryKey::ReadExpanded(std::string_view name) const {
  auto text = ReadString(name);
  if (!text) return text;
  // Both string types reach this point, so references in a plain string are expanded too.
  return ExpandEnvironmentReferences(*text);
}

hx::Status RegistryKey::Write(std::string_view name, const RegistryValue& value) const {
  if (auto ok = CheckWrite(); !ok) return ok;
  return store_->WriteValue(path_, view_, name, value);
}

hx::Status RegistryKey::DeleteValue(std::string_view name) const {
  if (auto ok = CheckWrite(); !ok) return ok;
  return store_->DeleteValue(path_, view_, name);
}

hx::Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view name) const {
  // The subkey takes over this key's access, so from a read-write key Open asks again whether the
  // store may be written.
  return store_->Open(SubPath(path_, name), access_, view_);
}

hx::Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view name) const {
  if (auto ok = CheckWrite(); !ok) return std::unexpected(ok.error());
  // Create always returns a read-write key, which equals this key's access because the check above
  // has passed.
  return store_->Create(SubPath(path_, name), view_);
}

// Copies the text from left to right, with i at the first character not yet handled. Inserted
// values are not scanned again, so a value that itself contains "%X%" is kept as it is.
std::string ExpandEnvironmentReferences(
    std::string_view text,
    const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const auto close = text.find('%', open + 1);
    // No closing "%" is left, so the rest of the text, from the open one on, is copied unchanged
    // after the loop.
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    const auto name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    // "%%" has an empty name, which is not looked up and stays as written.
    if (!name.empty()) value = lookup(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // With only B known, as "x", "%A%B%" first gives "%A"; the second "%" then opens "%B%", and
      // the result is "%Ax".
      out.append(text.substr(open, close - open));  // "%NAME"; the closing "%" is read again
      i = close;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace hx::os
