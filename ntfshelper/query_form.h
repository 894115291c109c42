// ntfshelper/query_form.h: a request's query string read as a URL-encoded form, the way the
// library's HTML form reads one, without its stream and its copies.
//
// The text is split at "&" into fields, each into a name and a value at its first "=" (a field
// without "=" has an empty value); "+" stands for a blank, percent escapes are decoded, a UTF-8
// byte order mark before the first name is dropped. Names are compared without regard to ASCII
// case, and of a name given more than once the first counts. At most 100 fields, names of at
// most 1024 bytes and values of at most 256 KiB (as written, before decoding); a longer text or
// a broken escape anywhere fails the whole form, as the library's form does.
//
// The form refers to the text it read: the text must outlive it. Not thread-safe; one request's
// handler uses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QueryForm {
 public:
  static constexpr std::size_t kMaxFields = 100;
  static constexpr std::size_t kMaxNameLength = 1024;
  static constexpr std::size_t kMaxValueLength = 256 * 1024;

  // Reads `query`; throws Poco::Net::HTMLFormException for too many fields or too long a name
  // or value, Poco::SyntaxException for a broken percent escape.
  explicit QueryForm(std::string_view query);

  // The decoded value of the first field named `name`; throws Poco::NotFoundException when
  // there is none.
  std::string get(std::string_view name) const;
  // The same, or `fallback` when there is none.
  std::string get(std::string_view name, std::string fallback) const;

 private:
  struct Field {
    std::string name;        // decoded
    std::string_view value;  // as written
  };
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

// The query string of a request target: all that follows its first "?"; empty when it has none.
std::string_view queryOfTarget(std::string_view target);
