/*
 * Holds registry keys as a tree of nodes in memory, turns that tree into JSON text and back, and
 * builds the store's operations on it. A path is followed one part at a time through child maps
 * indexed by folded name, so lookups ignore case while each node keeps the spelling it was made
 * with. The store methods first map the caller's path to a stored path, then either query a
 * snapshot or pass a change to Edit, which decides whether the result is kept. Permanent keys are
 * put in at construction and again after parsing, and the delete operations refuse them.
 */
#include "os/registry_tree.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

namespace hx::os {
namespace {

// Folds both sides, so values compare by the same rule that indexes child keys.
bool SameName(std::string_view a, std::string_view b) { return FoldedName(a) == FoldedName(b); }

std::unexpected<hx::Error> NoKey(const std::vector<std::string>& path) {
  return hx::Fail(hx::kNotFound, "registry key " + JoinedKeyPath(path) + ": not found");
}

std::unexpected<hx::Error> NoValue(const std::vector<std::string>& path, std::string_view name) {
  return hx::Fail(hx::kNotFound, "registry value \"" + std::string(name) + "\" of " +
                                     JoinedKeyPath(path) + ": not found");
}

// These texts are part of the file format: FromJson compares against the same four, so a new type
// needs a case here, in ToJson and in FromJson.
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

// Public in the class but defined only here, which lets the file-local helpers below use it while
// other files see just the name.
struct RegistryTree::Node {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;  // in first-written order
  std::map<std::string, std::unique_ptr<Node>> keys;          // by folded name

  // Children are held by unique_ptr, so a copy has to be made node by node. The result shares
  // nothing with the source, and a change to one tree cannot show in the other.
  std::unique_ptr<Node> Copy() const {
    auto out = std::make_unique<Node>();
    out->name = name;
    out->values = values;
    for (const auto& [folded, child] : keys) out->keys.emplace(folded, child->Copy());
    return out;
  }
  // Const, yet gives a mutable child, because a unique_ptr does not pass its constness on. Const
  // readers such as Read rely on this to call FindValue, which is not const.
  Node* Find(std::string_view child) const {
    auto it = keys.find(FoldedName(child));
    return it == keys.end() ? nullptr : it->second.get();
  }
  // Finds or creates a child. Indexing the map inserts an empty pointer for a new name, and only
  // then is the spelling recorded: Make("Software") followed by Make("SOFTWARE") returns the same
  // node, still named "Software".
  Node& Make(const std::string& child) {
    auto& slot = keys[FoldedName(child)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = child;
    }
    return *slot;
  }
  // Linear search in written order; gives values.end() when nothing matches. The iterator is good
  // only until values is next changed.
  auto FindValue(std::string_view value) {
    return std::find_if(values.begin(), values.end(),
                        [&](const auto& v) { return SameName(v.first, value); });
  }
};

RegistryTree::RegistryTree() : root_(std::make_unique<Node>()) {
  for (const auto& key : PermanentRegistryKeys()) Create(key);
}
RegistryTree::RegistryTree(const RegistryTree& other) : root_(other.root_->Copy()) {}
RegistryTree& RegistryTree::operator=(const RegistryTree& other) {
  // The copy is complete before the old root is released, so an exception while copying leaves
  // this tree as it was. The self test only saves a needless copy.
  if (this != &other) root_ = other.root_->Copy();
  return *this;
}
// The moves and the destructor are defaulted here rather than in the header because unique_ptr
// needs the complete Node to delete it. A moved-from tree has no root: assign to it or destroy it,
// but do not copy it or call Create on it.
RegistryTree::RegistryTree(RegistryTree&&) noexcept = default;
RegistryTree& RegistryTree::operator=(RegistryTree&&) noexcept = default;
RegistryTree::~RegistryTree() = default;

namespace {

// Gives null as soon as a part is missing, and the starting node itself for an empty path. The
// result is owned by the tree, so it must not outlive the node it points to.
RegistryTree::Node* Walk(RegistryTree::Node* node, const std::vector<std::string>& path) {
  for (const auto& part : path) {
    if (node == nullptr) return nullptr;
    node = node->Find(part);
  }
  return node;
}

// Values come out in first-written order and subkeys in folded-name order, so equal trees built in
// different key orders give the same key order. The folded names are not written; FromJson works
// them out again.
nlohmann::json ToJson(const RegistryTree::Node& node) {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& [name, value] : node.values) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array; the return below relies on the same rule.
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

// Fills an empty node and recurses into its subkeys. Failures are thrown, by at() and get() for
// missing or mistyped members and by the explicit throws below, and the node may then be half
// filled; Parse catches them and discards it.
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
      // Anything but a whole number of 32 bits would be cut to one (a fraction beyond the range
      // is not even that).
      const auto& data = v.at("data");
      // The parser marks only non-negative whole numbers as unsigned, so -1 and 1.0 fail the first
      // test. The range is tested at 64 bits, before narrowing: 4294967295 passes and 4294967296
      // throws.
      if (!data.is_number_unsigned() ||
          data.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("REG_DWORD data is not a 32-bit number: " + data.dump());
      value = RegistryValue::Dword(data.get<std::uint32_t>());
    } else {
      throw std::runtime_error("unknown value type " + type);
    }
    node.values.emplace_back(v.at("name").get<std::string>(), std::move(value));
  }
  for (const auto& k : j.at("keys")) {
    auto child = std::make_unique<RegistryTree::Node>();
    FromJson(k, *child);
    // Worked out before the call below, since the order in which arguments are evaluated is not
    // fixed and the child may already have been moved away. When two subkeys fold to the same
    // name, emplace keeps the first.
    const auto folded = FoldedName(child->name);
    node.keys.emplace(folded, std::move(child));
  }
}

}  // namespace

hx::Result<RegistryTree> RegistryTree::Parse(std::string_view text) {
  RegistryTree tree;
  try {
    // Filled apart from the tree and adopted only once complete. JSON syntax errors, missing
    // members and bad values all end in the one catch as kCorrupt.
    auto root = std::make_unique<Node>();
    FromJson(nlohmann::json::parse(text).at("root"), *root);
    tree.root_ = std::move(root);
  } catch (const std::exception& e) {
    return hx::Fail(hx::kCorrupt, std::string("registry file: ") + e.what());
  }
  // The keys made by the constructor went away with the old root, so a file lacking some gets them
  // back. Those it does have keep their values and spelling.
  for (const auto& key : PermanentRegistryKeys()) tree.Create(key);
  return tree;
}

std::string RegistryTree::Serialize() const {
  return nlohmann::json{{"format", 1}, {"root", ToJson(*root_)}}.dump(1) + "\n";
}

bool RegistryTree::Exists(const std::vector<std::string>& path) const {
  return Walk(root_.get(), path) != nullptr;
}

// Makes missing parents on the way and leaves existing keys untouched, so repeating it changes
// nothing.
void RegistryTree::Create(const std::vector<std::string>& path) {
  Node* node = root_.get();
  for (const auto& part : path) node = &node->Make(part);
}

// Removes only a key without subkeys; its values go with it. The order of the tests picks the
// error: a permanent key that has subkeys reports "refused".
hx::Status RegistryTree::DeleteKey(const std::vector<std::string>& path) {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  if (IsPermanentRegistryKey(path))
    return hx::Fail(hx::kPermissionDenied,
                    "delete registry key " + JoinedKeyPath(path) + ": refused");
  if (!node->keys.empty())
    return hx::Fail(hx::kPermissionDenied,
                    "delete registry key " + JoinedKeyPath(path) + ": it has subkeys");
  return DeleteTree(path);
}

hx::Status RegistryTree::DeleteTree(const std::vector<std::string>& path) {
  if (!Exists(path)) return NoKey(path);
  if (IsPermanentRegistryKey(path))
    return hx::Fail(hx::kPermissionDenied,
                    "delete registry key " + JoinedKeyPath(path) + ": refused");
  // The path needs at least one part here. For {"A", "B"} the parent is A, and erasing its entry
  // for B frees the whole subtree. The parent cannot be null, as the full path was just found.
  Node* parent = Walk(root_.get(), std::vector<std::string>(path.begin(), path.end() - 1));
  parent->keys.erase(FoldedName(path.back()));
  return {};
}

// Lists direct children only, sorted by folded name but spelled as created.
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

// Returns a copy, so the value outlives the tree; ReadValue needs this because its snapshot ends
// with the call.
hx::Result<RegistryValue> RegistryTree::Read(const std::vector<std::string>& path,
                                             std::string_view name) const {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  auto it = node->FindValue(name);
  if (it == node->values.end()) return NoValue(path, name);
  return it->second;
}

// Does not create the key. Every check comes before the first change, so a refused write leaves
// the tree as it was. Text and strings are both checked whatever the value's type.
hx::Status RegistryTree::Write(const std::vector<std::string>& path, std::string_view name,
                               const RegistryValue& value) {
  Node* node = Walk(root_.get(), path);
  if (node == nullptr) return NoKey(path);
  if (auto ok = CheckRegistryText(name, "value name"); !ok) return ok;
  if (auto ok = CheckRegistryText(value.text, "value"); !ok) return ok;
  for (const auto& s : value.strings) {
    if (auto ok = CheckRegistryText(s, "value"); !ok) return ok;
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

// The return type is whatever f returns, so a path that cannot be mapped becomes an error of that
// same type and f is not called. The stored path lives only for the duration of the call.
template <class F>
auto OnPath(std::string_view path, RegistryView view, F&& f)
    -> decltype(f(std::declval<const std::vector<std::string>&>())) {
  auto stored = StoredKeyPath(path, view);
  if (!stored) return std::unexpected(stored.error());
  return f(*stored);
}

}  // namespace

// A snapshot that cannot be taken is reported as an error, not as a missing key.
hx::Result<bool> TreeRegistryStore::KeyExists(std::string_view path, RegistryView view) {
  return OnPath(path, view, [&](const auto& p) -> hx::Result<bool> {
    auto tree = Snapshot();
    if (!tree) return std::unexpected(tree.error());
    return tree->Exists(p);
  });
}

hx::Status TreeRegistryStore::CreateKey(std::string_view path, RegistryView view) {
  return OnPath(path, view, [&](const auto& p) {
    // The change refers to locals of this call, so Edit must run it before returning and must not
    // keep it for later.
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

// The key lookup, the text checks and the write all happen inside one Edit, so they see the same
// tree, and a failed check is returned as the change's error.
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
