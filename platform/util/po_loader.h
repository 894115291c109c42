// util/po_loader.h: one translation set's table for one language, read from a gettext-style
// ".po" text.
//
// The reader is deliberately plain: lines are cut by position, escape sequences inside quotes are
// taken literally, and a key's first definition in a file wins. Depends on nothing but the
// standard library, so that the fuzz targets can build it alone.
#pragma once

#include <algorithm>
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

namespace po_detail {

inline constexpr std::streamsize kLineBuffer = 1000;  // 999 characters and the closing zero

inline bool startsWith(const std::string& line, const char* word) {
  return line.rfind(word, 0) == 0;
}

// The line less its first and last character.
inline std::string inner(const std::string& line) {
  return line.size() < 2 ? std::string() : line.substr(1, line.size() - 2);
}

// The line's characters from `from` on, less the last one; empty when there are none.
inline std::string valueFrom(const std::string& line, std::size_t from) {
  return line.size() <= from + 1 ? std::string() : line.substr(from, line.size() - from - 1);
}

// A character-data section holding the text; a "]]>" inside is split across two sections.
inline std::string cdata(const std::string& text) {
  std::string out = "<![CDATA[";
  std::size_t from = 0;
  for (std::size_t at; (at = text.find("]]>", from)) != std::string::npos; from = at + 2) {
    out.append(text, from, at + 2 - from);
    out += "]]><![CDATA[";
  }
  out.append(text, from, std::string::npos);
  return out + "]]>";
}

}  // namespace po_detail

inline PoLoader::PoLoader(const std::string& name) : name_(name) {}

inline bool PoLoader::parse(std::istream& in) {
  using namespace po_detail;
  char buffer[kLineBuffer];
  auto readLine = [&]() {
    in.getline(buffer, kLineBuffer);
    return std::string(buffer, static_cast<std::size_t>(std::max<std::streamsize>(
                                   0, in.gcount() - (in.eof() || in.fail() ? 0 : 1))));
  };
  while (in.good()) {
    std::string line = readLine();
    if (line.empty() || line[0] == '#') continue;
    std::string key;
    std::string value;
    if (startsWith(line, "msgid")) {
      if (line.size() == 8) {  // msgid "" : the key follows on quoted lines
        for (;;) {
          line = readLine();
          if (!in.good()) {
            loaded_ = true;
            return true;
          }
          if (startsWith(line, "msgstr")) break;
          if (line.empty() || line[0] != '"') continue;
          key += inner(line);
        }
      } else {
        key = valueFrom(line, 7);
        line = readLine();
      }
    }
    if (startsWith(line, "msgstr")) {
      if (line.size() == 9) {  // msgstr "" : the translation follows up to an empty line
        for (;;) {
          const std::string next = readLine();
          if (!in.good() || next.empty()) break;
          value += inner(next);
        }
      } else {
        value = valueFrom(line, 8);
      }
    }
    if (!key.empty()) {
      if (value.empty()) value = key;
      table_.emplace(key, value);
      ++count_;
    }
  }
  loaded_ = true;
  return true;
}

inline std::string PoLoader::getTranslation(const std::string& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? std::string() : it->second;
}

inline std::string PoLoader::getTranslationXML() const {
  using po_detail::cdata;
  std::string xml = "<translations>";
  for (const auto& [key, value] : table_) {
    xml += "<translation><key>" + cdata(key) + "</key><value>" + cdata(value) +
           "</value></translation>";
  }
  return xml + "</translations>";
}

}  // namespace Nelvor::Util
