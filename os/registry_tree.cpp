#include "os/registry_tree.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

namespace hx::os {
namespace {

bool SameName(std::string_view a, std::string_view b) { return FoldedName(a) == FoldedName(b); }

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
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

hx::Status CheckText(std::string_view text, std::string_view what) {
  if (IsUtf8(text)) return {};
  return hx::Fail(hx::kInvalidArgument, "registry " + std::string(what) + " is not UTF-8 text");
}

// Keys that every registry has; they cannot be deleted.
const std::vector<std::vector<std::string>>& PermanentKeys() {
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

bool IsPermanent(const std::vector<std::string>& path) {
  if (path.empty()) return true;  // the root
  for (const auto& key : PermanentKeys()) {
    if (key.size() == path.size() &&
        std::equal(key.begin(), key.end(), path.begin(),
                   [](const auto& a, const auto& b) { return SameName(a, b); }))
      return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) out += (out.empty() ? "" : "\\") + part;
  return out;
}

std::unexpected<hx::Error> NoKey(const std::vector<std::string>& path) {
  return hx::Fail(hx::kNotFound, "registry key " + Joined(path) + ": not found");
}

std::unexpected<hx::Error> NoValue(const std::vector<std::string>& path, std::string_view name) {
  return hx::Fail(hx::kNotFound, "registry value \"" + std::string(name) + "\" of " + Joined(path) +
                                     ": not found");
}

const char* TypeName(RegistryType type) {
  switch (type) {
    case RegistryType::kString:
      return "REG_SZ";
    case RegistryType::kExpandString:
      return "REG_EXPAND_SZ";
    case RegistryType::kMultiString:
      return "REG_MULTI_SZ";
    case RegistryType::kDword:
      return "REG_DWORD";
  }
  return "REG_SZ";
}

}  // namespace

struct RegistryTree::Node {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;  // in first-written order
  std::map<std::string, std::unique_ptr<Node>> keys;          // by folded name

  std::unique_ptr<Node> Copy() const {
    auto out = std::make_unique<Node>();
    out->name = name;
    out->values = values;
    for (const auto& [folded, child] : keys) out->keys.emplace(folded, child->Copy());
    return out;
  }
  Node* Find(std::string_view child) const {
    auto it = keys.find(FoldedName(child));
    return it == keys.end() ? nullptr : it->second.get();
  }
  Node& Make(const std::string& child) {
    auto& slot = keys[FoldedName(child)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = child;
    }
    return *slot;
  }
  auto FindValue(std::string_view value) {
    return std::find_if(values.begin(), values.end(),
                        [&](const auto& v) { return SameName(v.first, value); });
  }
};

hx::Result<std::vector<std::string>> StoredKeyPath(std::string_view path, RegistryView view) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() == 1 && parts[0].empty()) parts.clear();  // the root
  if (!parts.empty() && (SameName(parts[0], "HKEY_LOCAL_MACHINE") || SameName(parts[0], "HKLM")))
    parts.erase(parts.begin());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // one trailing backslash
  for (const auto& part : parts) {
    if (part.empty())
      return hx::Fail(hx::kInvalidArgument,
                      "registry key \"" + std::string(path) + "\": empty name in the path");
    if (auto ok = CheckText(part, "key name"); !ok) return std::unexpected(ok.error());
  }
  if (parts.size() >= 2 && SameName(parts[0], "SYSTEM") && SameName(parts[1], "CurrentControlSet"))
    parts[1] = "ControlSet001";
  if (view == RegistryView::k32 && !parts.empty() && SameName(parts[0], "SOFTWARE") &&
      (parts.size() < 2 || !SameName(parts[1], "WOW6432Node")))
    parts.insert(parts.begin() + 1, "WOW6432Node");
  return parts;
}

RegistryTree::RegistryTree() : root_(std::make_unique<Node>()) {
  for (const auto& key : PermanentKeys()) Create(key);
}
RegistryTree::RegistryTree(const RegistryTree& other) : root_(other.root_->Copy()) {}
RegistryTree& RegistryTree::operator=(const RegistryTree& other) {
  if (this != &other) root_ = other.root_->Copy();
  return *this;
}
RegistryTree::RegistryTree(RegistryTree&&) noexcept = default;
RegistryTree& RegistryTree::operator=(RegistryTree&&) noexcept = default;
RegistryTree::~RegistryTree() = default;

namespace {

RegistryTree::Node* Walk(RegistryTree::Node* node, const std::vector<std::string>& path) {
  for (const auto& part : path) {
    if (node == nullptr) return nullptr;
    node = node->Find(part);
  }
  return node;
}

nlohmann::json ToJson(const RegistryTree::Node& node) {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& [name, value] : node.values) {
    nlohmann::json v = {{"name", name}, {"type", TypeName(value.type)}};
    switch (value.type) {
      case RegistryType::kString:
      case RegistryType::kExpandString:
        v["data"] = value.text;
        break;
      case RegistryType::kMultiString:
        v["data"] = value.strings;
        break;
      case RegistryType::kDword:
        v["data"] = value.number;
        break;
    }
    values.push_back(std::move(v));
  }
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [folded, child] : node.keys) keys.push_back(ToJson(*child));
  return {{"name", node.name}, {"values", std::move(values)}, {"keys", std::move(keys)}};
}

void FromJson(const nlohmann::json& j, RegistryTree::Node& node) {
  node.name = j.at("name").get<std::string>();
  for (const auto& v : j.at("values")) {
    const auto type = v.at("type").get<std::string>();
    RegistryValue value;
    if (type == "REG_SZ") {
      value = RegistryValue::String(v.at("data").get<std::string>());
    } else if (type == "REG_EXPAND_SZ") {
      value = RegistryValue::ExpandString(v.at("data").get<std::string>());
    } else if (type == "REG_MULTI_SZ") {
      value = RegistryValue::MultiString(v.at("data").get<std::vector<std::string>>());
    } else if (type == "REG_DWORD") {
      value = RegistryValue::Dword(v.at("data").get<std::uint32_t>());
    } else {
      throw std::runtime_error("unknown value type " + type);
    }
    node.values.emplace_back(v.at("name").get<std::string>(), std::move(value));
  }
  for (const auto& k : j.at("keys")) {
    auto child = std::make_unique<RegistryTree::Node>();
    FromJson(k, *child);
    const auto folded = FoldedName(child->name);
    node.keys.emplace(folded, std::move(child));
  }
}

}  // namespace

hx::Result<RegistryTree> RegistryTree::Parse(std::string_view text) {
  RegistryTree tree;
  try {
    auto root = std::make_unique<Node>();
    FromJson(nlohmann::json::parse(text).at("root"), *root);
    tree.root_ = std::move(root);
  } catch (const std::exception& e) {
    return hx::Fail(hx::kCorrupt, std::string("registry file: ") + e.what());
  }
  for (const auto& key : PermanentKeys()) tree.Create(key);
  return tree;
}

std::string RegistryTree::Serialize() const {
  return nlohmann::json{{"format", 1}, {"root", ToJson(*root_)}}.dump(1) + "\n";
}

bool RegistryTree::Exists(const std::vector<std::string>& path) const {
  return Walk(root_.get(), path) != nullptr;
}

void RegistryTree::Create(const std::vector<std::string>& path) {
  Node* node = root_.get();
  for (const auto& part : path) node = &node->Make(part);
}

hx::Status RegistryTree::DeleteKey(const std::vector<std::string>& path) {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  if (IsPermanent(path))
    return hx::Fail(hx::kPermissionDenied, "delete registry key " + Joined(path) + ": refused");
  if (!node->keys.empty())
    return hx::Fail(hx::kPermissionDenied,
                    "delete registry key " + Joined(path) + ": it has subkeys");
  return DeleteTree(path);
}

hx::Status RegistryTree::DeleteTree(const std::vector<std::string>& path) {
  if (!Exists(path)) return NoKey(path);
  if (IsPermanent(path))
    return hx::Fail(hx::kPermissionDenied, "delete registry key " + Joined(path) + ": refused");
  Node* parent = Walk(root_.get(), std::vector<std::string>(path.begin(), path.end() - 1));
  parent->keys.erase(FoldedName(path.back()));
  return {};
}

hx::Result<std::vector<std::string>> RegistryTree::SubKeyNames(
    const std::vector<std::string>& path) const {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  std::vector<std::string> names;
  for (const auto& [folded, child] : node->keys) names.push_back(child->name);
  return names;
}

hx::Result<std::vector<std::string>> RegistryTree::ValueNames(
    const std::vector<std::string>& path) const {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  std::vector<std::string> names;
  for (const auto& [name, value] : node->values) names.push_back(name);
  return names;
}

hx::Result<RegistryValue> RegistryTree::Read(const std::vector<std::string>& path,
                                             std::string_view name) const {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  auto it = node->FindValue(name);
  if (it == node->values.end()) return NoValue(path, name);
  return it->second;
}

hx::Status RegistryTree::Write(const std::vector<std::string>& path, std::string_view name,
                               const RegistryValue& value) {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  if (auto ok = CheckText(name, "value name"); !ok) return ok;
  if (auto ok = CheckText(value.text, "value"); !ok) return ok;
  for (const auto& s : value.strings) {
    if (auto ok = CheckText(s, "value"); !ok) return ok;
  }
  auto it = node->FindValue(name);
  if (it == node->values.end()) {
    node->values.emplace_back(std::string(name), value);
  } else {
    it->second = value;  // the name keeps the case it was first written with
  }
  return {};
}

hx::Status RegistryTree::DeleteValue(const std::vector<std::string>& path, std::string_view name) {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  auto it = node->FindValue(name);
  if (it == node->values.end()) return NoValue(path, name);
  node->values.erase(it);
  return {};
}

// The store's operations: each maps its path, then reads a snapshot or edits the tree.

namespace {

template <class F>
auto OnPath(std::string_view path, RegistryView view, F&& f)
    -> decltype(f(std::declval<const std::vector<std::string>&>())) {
  auto stored = StoredKeyPath(path, view);
  if (!stored) return std::unexpected(stored.error());
  return f(*stored);
}

}  // namespace

hx::Result<bool> TreeRegistryStore::KeyExists(std::string_view path, RegistryView view) {
  return OnPath(path, view, [&](const auto& p) -> hx::Result<bool> {
    auto tree = Snapshot();
    if (!tree) return std::unexpected(tree.error());
    return tree->Exists(p);
  });
}

hx::Status TreeRegistryStore::CreateKey(std::string_view path, RegistryView view) {
  return OnPath(path, view, [&](const auto& p) {
    return Edit([&](RegistryTree& tree) -> hx::Status {
      tree.Create(p);
      return {};
    });
  });
}

hx::Status TreeRegistryStore::DeleteKey(std::string_view path, RegistryView view) {
  return OnPath(path, view, [&](const auto& p) {
    return Edit([&](RegistryTree& tree) { return tree.DeleteKey(p); });
  });
}

hx::Status TreeRegistryStore::DeleteTree(std::string_view path, RegistryView view) {
  return OnPath(path, view, [&](const auto& p) {
    return Edit([&](RegistryTree& tree) { return tree.DeleteTree(p); });
  });
}

hx::Result<std::vector<std::string>> TreeRegistryStore::SubKeyNames(std::string_view path,
                                                                    RegistryView view) {
  return OnPath(path, view, [&](const auto& p) -> hx::Result<std::vector<std::string>> {
    auto tree = Snapshot();
    if (!tree) return std::unexpected(tree.error());
    return tree->SubKeyNames(p);
  });
}

hx::Result<std::vector<std::string>> TreeRegistryStore::ValueNames(std::string_view path,
                                                                   RegistryView view) {
  return OnPath(path, view, [&](const auto& p) -> hx::Result<std::vector<std::string>> {
    auto tree = Snapshot();
    if (!tree) return std::unexpected(tree.error());
    return tree->ValueNames(p);
  });
}

hx::Result<RegistryValue> TreeRegistryStore::ReadValue(std::string_view path, RegistryView view,
                                                       std::string_view name) {
  return OnPath(path, view, [&](const auto& p) -> hx::Result<RegistryValue> {
    auto tree = Snapshot();
    if (!tree) return std::unexpected(tree.error());
    return tree->Read(p, name);
  });
}

hx::Status TreeRegistryStore::WriteValue(std::string_view path, RegistryView view,
                                         std::string_view name, const RegistryValue& value) {
  return OnPath(path, view, [&](const auto& p) {
    return Edit([&](RegistryTree& tree) { return tree.Write(p, name, value); });
  });
}

hx::Status TreeRegistryStore::DeleteValue(std::string_view path, RegistryView view,
                                          std::string_view name) {
  return OnPath(path, view, [&](const auto& p) {
    return Edit([&](RegistryTree& tree) { return tree.DeleteValue(p, name); });
  });
}

}  // namespace hx::os
