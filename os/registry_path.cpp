/*
 * Turns the text of a registry key path into the list of names under which the key is stored.
 * KeyPathParts splits and checks the text, and StoredKeyPath then applies the control set alias
 * and the 32-bit view to its result. IsPermanentRegistryKey compares such a stored list with a
 * fixed table, so it must be given the output of StoredKeyPath: a path still holding
 * CurrentControlSet would not match. The functions keep no changing state.
 */
#include "os/registry_path.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace hx::os {
namespace {

bool SameName(std::string_view a, std::string_view b) { return FoldedName(a) == FoldedName(b); }

// Decodes each sequence to its code point, since the byte pattern alone does not show overlong
// forms or surrogates.
bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + extra and must lie inside the text: E2 82 alone has
    // extra = 2 and size 2, so it is refused.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point that needs each length, indexed by the number of extra bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static constexpr std::array<std::uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

const std::vector<std::vector<std::string>>& PermanentRegistryKeys() {
  static const std::vector<std::vector<std::string>> keys = {
      {"SOFTWARE"},
      {"SOFTWARE", "WOW6432Node"},
      {"SYSTEM"},
      {"SYSTEM", "ControlSet001"},
      {"SYSTEM", "ControlSet001", "Services"},
      {"SYSTEM", "ControlSet001", "Control"},
      {"SYSTEM", "ControlSet001", "Control", "Session Manager"},
      {"SYSTEM", "ControlSet001", "Control", "Session Manager", "Environment"},
  };
  return keys;
}

hx::Status CheckRegistryText(std::string_view text, std::string_view what) {
  if (IsUtf8(text)) return {};
  return hx::Fail(hx::kInvalidArgument, "registry " + std::string(what) + " is not UTF-8 text");
}

std::string JoinedKeyPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "\\") + part;
  return out;
}

hx::Result<std::vector<std::string>> KeyPathParts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing backslash yields a last empty part: "a\" gives "a"
  // and "". An empty path gives one empty part.
  while (start <= path.size()) {
    auto end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() == 1 && parts[0].empty()) parts.clear();  // the root
  // Must come before the trailing part is dropped: "HKLM\" splits into "HKLM" and "", loses the
  // first here and the second below, and ends as the root.
  if (!parts.empty() && (SameName(parts[0], "HKEY_LOCAL_MACHINE") || SameName(parts[0], "HKLM")))
    parts.erase(parts.begin());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // one trailing backslash
  for (const auto& part : parts) {
    if (part.empty())
      return hx::Fail(hx::kInvalidArgument,
                      "registry key \"" + std::string(path) + "\": empty name in the path");
    if (auto ok = CheckRegistryText(part, "key name"); !ok) return std::unexpected(ok.error());
  }
  return parts;
}

hx::Result<std::vector<std::string>> StoredKeyPath(std::string_view path, RegistryView view) {
  auto parts = KeyPathParts(path);
  if (!parts) return parts;
  // Only the second name under SYSTEM is an alias; a key called CurrentControlSet anywhere else
  // keeps its name.
  if (parts->size() >= 2 && SameName((*parts)[0], "SYSTEM") &&
      SameName((*parts)[1], "CurrentControlSet"))
    (*parts)[1] = "ControlSet001";
  // "SOFTWARE\X" becomes "SOFTWARE\WOW6432Node\X"; a path that already names WOW6432Node is left
  // alone, so the name is not inserted twice.
  if (view == RegistryView::k32 && !parts->empty() && SameName((*parts)[0], "SOFTWARE") &&
      (parts->size() < 2 || !SameName((*parts)[1], "WOW6432Node")))
    parts->insert(parts->begin() + 1, "WOW6432Node");
  return parts;
}

bool IsPermanentRegistryKey(const std::vector<std::string>& stored) {
  if (stored.empty()) return true;  // the root
  return std::ranges::any_of(PermanentRegistryKeys(), [&](const auto& key) {
    // The sizes must agree before std::equal runs, as it reads as many names from the stored path
    // as the permanent key has.
    return key.size() == stored.size() &&
           std::equal(key.begin(), key.end(), stored.begin(),
                      [](const auto& a, const auto& b) { return SameName(a, b); });
  });
}

}  // namespace hx::os
