#include "platform/util/helpers.h"

#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>
#include <Poco/UUIDGenerator.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/util/readable_text.h"

namespace Nelvor::Util {

bool checkAuthentication(std::shared_ptr<Data::Message>& message, Data::AuthKey::AuthSource source,
                         Data::AuthKey::AuthRole role, Data::AuthKey::AuthLocation location,
                         const std::string& context) {
  const Data::AuthKey& key = message->getAuthKey();
  if (key.authRole() < role || key.authSource() < source) return false;
  return key.authLocation() >= location && (context.empty() || context == key.authContext());
}

Poco::UUID generateUUID() {
  static std::mutex mutex;
  static Poco::UUID last;
  std::lock_guard lock(mutex);
  Poco::UUID next;
  do {
    next = Poco::UUIDGenerator::defaultGenerator().create();
  } while (next == last);
  last = next;
  return next;
}

namespace {
// Four numbers, or an empty list when the text is not a four-part version.
std::vector<long> versionParts(const std::string& text) {
  std::vector<long> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string piece = Poco::trim(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    parts.push_back(std::strtol(piece.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) parts.clear();
  return parts;
}
}  // namespace

bool compareVersions(const std::string& first, const std::string& second, bool olderThan) {
  if (first == second) return false;
  std::vector<long> a = versionParts(first);
  std::vector<long> b = versionParts(second);
  if (a.empty() || b.empty()) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (a[i] > b[i]) return !olderThan;
    if (a[i] < b[i]) return olderThan;
  }
  return false;
}

namespace {
const char* const kEncodedLess =
    "%3c|&lt;|&lt|&#60;|&#060;|&#0060;|&#00060;|&#000060;|&#0000060;|&#60|&#060|&#0060|&#00060|"
    "&#000060|&#0000060|&#x3c;|&#x03c;|&#x003c;|&#x0003c;|&#x00003c;|&#x000003c;|&#x3c|&#x03c|"
    "&#x003c|&#x0003c|&#x00003c|&#x000003c";
const char* const kEncodedGreater =
    "%3e|&gt;|&gt|&#62;|&#062;|&#0062;|&#00062;|&#000062;|&#0000062;|&#62|&#062|&#0062|&#00062|"
    "&#000062|&#0000062|&#x3e;|&#x03e;|&#x003e;|&#x0003e;|&#x00003e;|&#x000003e;|&#x3e|&#x03e|"
    "&#x003e|&#x0003e|&#x00003e|&#x000003e";
const char* const kTagNames =
    "applet|area|base|basefont|bdo|body|button|caption|embed|fieldset|form|frame|frameset|head|"
    "html|iframe|input|isindex|link|meta|noframes|noscript|object|optgroup|option|param|script|"
    "select|small|style|textarea|title|tt|var|xmp";

void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  Poco::RegularExpression expression(pattern, Poco::RegularExpression::RE_CASELESS);
  expression.subst(text, replacement, Poco::RegularExpression::RE_GLOBAL);
}
}  // namespace

std::string cleanHTML(const std::string& text, bool strict) {
  std::string out = text;
  try {
    replaceAll(out, kEncodedLess, "<");
    replaceAll(out, kEncodedGreater, ">");
    if (strict) replaceAll(out, "<!-", "");
    std::string names = std::string(kTagNames) + (strict ? "|span" : "");
    replaceAll(out, "</?(?:" + names + ")\\.*>", "");
    return out;
  } catch (const Poco::Exception& e) {
    Poco::Logger::root().error(std::string("Nelvor::Util::cleanHTML") +
                               " PocoException in cleanHTML, Clearing String : " + e.displayText());
  } catch (...) {
  }
  return "";
}

std::string allowBROnly(const std::string& text) {
  std::string out = text;
  replaceAll(out, "<br>", "[br]");
  out = sanitizeString(out, false);
  replaceAll(out, "\\[br\\]", "<br>");
  return out;
}

}  // namespace Nelvor::Util
