#include "ntfshelper/query_form.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends `raw` with "+" as a blank and percent escapes decoded; throws for a broken escape.
void decodeInto(std::string_view raw, std::string& out) {
  if (raw.find_first_of("%+") == std::string_view::npos) {
    out.append(raw);
    return;
  }
  const std::size_t from = out.size();
  out.resize(from + raw.size());
  char* to = out.data() + from;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      *to++ = ' ';
    } else if (c != '%') {
      *to++ = c;
    } else {
      const int hi = i + 1 < raw.size() ? hexDigit(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hexDigit(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        throw Poco::URISyntaxException("URI encoding: broken percent escape", std::string(raw));
      }
      *to++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// Whether every "%" of `raw` begins an escape of two hexadecimal digits.
bool escapesAreWhole(std::string_view raw) {
  for (std::size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 3)) {
    if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

QueryForm::QueryForm(std::string_view query) {
  std::size_t at = 0;
  bool first = true;
  while (at < query.size()) {
    if (fields_.size() == kMaxFields) throw Poco::Net::HTMLFormException("Too many form fields");
    const std::size_t end = std::min(query.find('&', at), query.size());
    std::string_view field = query.substr(at, end - at);
    const std::size_t equals = field.find('=');
    std::string_view name = field.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    if (name.size() > kMaxNameLength) throw Poco::Net::HTMLFormException("Field name too long");
    if (value.size() > kMaxValueLength) {
      throw Poco::Net::HTMLFormException("Field value too long");
    }
    if (first && name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
    first = false;
    Field& added = fields_.emplace_back();
    decodeInto(name, added.name);
    // A broken escape in any value fails the whole form, although values are decoded on demand.
    if (!escapesAreWhole(value)) {
      throw Poco::URISyntaxException("URI encoding: broken percent escape", std::string(value));
    }
    added.value = value;
    at = end + 1;
  }
}

const QueryForm::Field* QueryForm::find(std::string_view name) const {
  for (const Field& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) return &field;
  }
  return nullptr;
}

std::string QueryForm::get(std::string_view name) const {
  const Field* field = find(name);
  if (field == nullptr) throw Poco::NotFoundException(std::string(name));
  std::string value;
  decodeInto(field->value, value);
  return value;
}

std::string QueryForm::get(std::string_view name, std::string fallback) const {
  const Field* field = find(name);
  if (field == nullptr) return fallback;
  std::string value;
  decodeInto(field->value, value);
  return value;
}

std::string_view queryOfTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}
