#include "scanner/config/value.h"

#include "pkg/quote/quote.h"

namespace hx::scanner::config {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

std::unexpected<Error> SyntaxError(std::string_view text) {
  return Fail(kInvalidArgument, "parsing " + Quote(text) + ": invalid syntax");
}
std::unexpected<Error> RangeError(std::string_view text) {
  return Fail(kInvalidArgument, "parsing " + Quote(text) + ": value out of range");
}

// Underscores only between digits, or right after a base prefix.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Digits of `s` (no sign) in the base its prefix gives; `whole` is the text for errors.
Result<uint64_t> Digits(std::string_view s, int bits, std::string_view whole) {
  if (s.empty()) return SyntaxError(whole);
  const std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return SyntaxError(whole);
    }
    if (d >= base) return SyntaxError(whole);
    if (d > max || n > (max - d) / base) return RangeError(whole);
    n = n * base + d;
  }
  if (underscores && !UnderscoresOk(s0)) return SyntaxError(whole);
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int bits) { return Digits(text, bits, text); }

Result<int64_t> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return SyntaxError(text);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = Digits(s, bits, text);
  if (!un) return Fail(un.error());
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return RangeError(text);
  if (neg && *un > cutoff) return RangeError(text);
  return neg ? static_cast<int64_t>(uint64_t{0} - *un) : static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return SyntaxError(text);
}

}  // namespace hx::scanner::config
