#include "platform/util/readable_text.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include "platform/misc/singletons.h"
#include "platform/util/po_manager.h"

namespace Nelvor::Util {

namespace {

// The encoded forms of '<' and of '>', tried in this order (a form with ';' is taken whole).
constexpr const char* kLessThanForms =
    "%3c|&lt;|&lt|&#60;|&#060;|&#0060;|&#00060;|&#000060;|&#0000060;|&#60|&#060|&#0060|&#00060|"
    "&#000060|&#0000060|&#x3c;|&#x03c;|&#x003c;|&#x0003c;|&#x00003c;|&#x000003c;|&#x3c|&#x03c|"
    "&#x003c|&#x0003c|&#x00003c|&#x000003c";
constexpr const char* kGreaterThanForms =
    "%3e|&gt;|&gt|&#62;|&#062;|&#0062;|&#00062;|&#000062;|&#0000062;|&#62|&#062|&#0062|&#00062|"
    "&#000062|&#0000062|&#x3e;|&#x03e;|&#x003e;|&#x0003e;|&#x00003e;|&#x000003e;|&#x3e|&#x03e|"
    "&#x003e|&#x0003e|&#x00003e|&#x000003e";

std::string translated(const std::string& key) { return Nelvor::PoManager()->getTranslation(key); }

std::string count(long value, const char* one, const char* many) {
  return std::to_string(value) + translated(value == 1 ? one : many);
}

}  // namespace

std::string readableTimeSpan(const Poco::Timespan& span) {
  std::string text;
  if (span.days() > 0) {
    text = count(span.days(), " day ago", " days ago");
  } else if (span.totalHours() > 0) {
    text = count(span.totalHours(), " hour ago", " hours ago");
  } else if (span.totalMinutes() > 0) {
    text = count(span.totalMinutes(), " minute ago", " minutes ago");
  } else {
    text = translated("few seconds ago");
  }
  return text + "\n";
}

std::string sanitizeString(const std::string& text, bool escape) {
  try {
    std::string out = text;
    const int options = Poco::RegularExpression::RE_CASELESS;
    Poco::RegularExpression(kLessThanForms, options)
        .subst(out, "<", Poco::RegularExpression::RE_GLOBAL);
    Poco::RegularExpression(kGreaterThanForms, options)
        .subst(out, ">", Poco::RegularExpression::RE_GLOBAL);
    Poco::RegularExpression("<[^>]*>", options).subst(out, "", Poco::RegularExpression::RE_GLOBAL);
    if (escape) {
      Poco::replaceInPlace(out, std::string("<"), std::string("&lt;"));
      Poco::replaceInPlace(out, std::string(">"), std::string("&gt;"));
      Poco::replaceInPlace(out, std::string("("), std::string("&#40;"));
      Poco::replaceInPlace(out, std::string(")"), std::string("&#41;"));
      Poco::replaceInPlace(out, std::string("\""), std::string("&#34;"));
      Poco::replaceInPlace(out, std::string("'"), std::string("&#39;"));
    }
    return out;
  } catch (const Poco::Exception& e) {
    Poco::Logger::root().error(
        "Nelvor::Util::sanitizeString PocoException in SanitizeString, Clearing String : " +
        e.displayText());
    return "";
  } catch (...) {
    return "";
  }
}

}  // namespace Nelvor::Util
