// util/po_loader.h: one translation set's table for one language, read from a gettext-style
// ".po" text.
//
// The reader is deliberately plain: lines are cut by position, escape sequences inside quotes are
// taken literally, and a key's first definition in a file wins. Depends on nothing but the
// standard library, so that the fuzz targets can build it alone.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>

namespace Nelvor::Util {

class PoLoader {
 public:
  explicit PoLoader(const std::string& name = "");

  // Reads the entries of a .po text line by line (at most 999 characters a line, ended by a line
  // feed alone) into the table and marks the loader loaded; always true.
  bool parse(std::istream& in);
  // The key's translation, or the empty text.
  std::string getTranslation(const std::string& key) const;
  // "<translations>" + one "<translation><key>…</key><value>…</value></translation>" per entry,
  // key and value in character-data sections, + "</translations>"; no particular order.
  std::string getTranslationXML() const;

  bool isLoaded() const { return loaded_; }
  const std::string& getName() const { return name_; }
  // Entries read, repeated keys included.
  std::uint32_t getCount() const { return count_; }
  std::size_t size() const { return table_.size(); }

 private:
  bool loaded_ = false;
  std::string name_;
  std::unordered_map<std::string, std::string> table_;
  std::uint32_t count_ = 0;
};

}  // namespace Nelvor::Util
