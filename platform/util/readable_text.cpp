/*
 * Classifies, formats and cleans text with plain byte comparisons, so the character tests do not
 * change with the C locale. The time functions shift UTC by an offset in seconds and let the
 * date-time library write the result, while localTimeTexts computes the same two texts itself for
 * common years. Span texts pass through the translation manager. The cleaning in sanitizeString
 * depends on its order: decode, remove tags, then escape. No state is kept between calls apart
 * from one compiled pattern.
 */
#include "platform/util/readable_text.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/Timezone.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/misc/singletons.h"
#include "platform/util/po_manager.h"

namespace Nelvor::Util {

namespace {

// Taking an unsigned char puts bytes of 0x80 and above past both ranges, so parts of UTF-8 letters
// are not counted as letters.
bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// The range from \t to \r is 9 to 13 and includes line feed, vertical tab and form feed.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename Class>
bool allOf(const std::string& text, Class inClass) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return inClass(static_cast<unsigned char>(c)); });
}

// Changes A to Z only; bytes of multi-byte characters pass through untouched.
std::string asciiLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the text is lowered, so the words in the lists must be written in lower case. A word
// matches anywhere: "Song.MP3" contains "mp3".
template <std::size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& words) {
  const std::string lower = asciiLower(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

constexpr std::array<std::string_view, 8> kAudio{"mp3", "wav",  "wma", "m4a",
                                                 "ogg", "flac", "aac", "m4b"};
constexpr std::array<std::string_view, 10> kDoc{"doc",  "docx", "txt",  "rtf", "xls",
                                                "xlsx", "ppt",  "pptx", "odt", "pdf"};
constexpr std::array<std::string_view, 9> kPicture{"jpg", "jpeg", "png", "cr2", "nef",
                                                   "crw", "arw",  "raf", "pef"};
// "ogg" is in this list and in kAudio, so such a text is both audio and video; callers that need
// one kind must choose which test to ask first.
constexpr std::array<std::string_view, 18> kVideo{"avi",  "mpg", "mpeg", "mp4",  "mov",  "wmv",
                                                  "webm", "ogg", "mkv",  "m4v",  "vob",  "xvid",
                                                  "flv",  "3gp", "swf",  "divx", "m2ts", "mts"};

// Timespan counts microseconds: an offset of 7200 seconds becomes 7,200,000,000, which needs the
// 64-bit TimeDiff. A positive offset lies east of Greenwich.
Poco::DateTime toLocal(const Poco::DateTime& utc, int tzd) {
  return utc + Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(tzd) * Poco::Timespan::SECONDS);
}

// The encoded forms of '<' and of '>', tried in this order (a form with ';' is taken whole).
constexpr const char* kLessThanForms =
    "%3c|&lt;|&lt|&#60;|&#060;|&#0060;|&#00060;|&#000060;|&#0000060;|&#60|&#060|&#0060|&#00060|"
    "&#000060|&#0000060|&#x3c;|&#x03c;|&#x003c;|&#x0003c;|&#x00003c;|&#x000003c;|&#x3c|&#x03c|"
    "&#x003c|&#x0003c|&#x00003c|&#x000003c";
// The order matters: if "&gt" came before "&gt;", the semicolon would be left behind in the text.
constexpr const char* kGreaterThanForms =
    "%3e|&gt;|&gt|&#62;|&#062;|&#0062;|&#00062;|&#000062;|&#0000062;|&#62|&#062|&#0062|&#00062|"
    "&#000062|&#0000062|&#x3e;|&#x03e;|&#x003e;|&#x0003e;|&#x00003e;|&#x000003e;|&#x3e|&#x03e|"
    "&#x003e|&#x0003e|&#x00003e|&#x000003e";

std::string translated(const std::string& key) { return Nelvor::PoManager()->getTranslation(key); }

// The blank before the word belongs to the translation key, so a translated text must bring its
// own blank or the number runs into the word.
std::string count(long value, const char* one, const char* many) {
  return std::to_string(value) + translated(value == 1 ? one : many);
}

}  // namespace

bool isAlpha(const std::string& text) { return allOf(text, isAsciiLetter); }

bool isAlphaNumeric(const std::string& text) {
  return allOf(text, [](unsigned char c) { return isAsciiLetter(c) || isAsciiDigit(c); });
}

bool isAlphaNumericSpace(const std::string& text) {
  return allOf(
      text, [](unsigned char c) { return isAsciiLetter(c) || isAsciiDigit(c) || isAsciiSpace(c); });
}

bool isAlphaSpace(const std::string& text) {
  return allOf(text, [](unsigned char c) { return isAsciiLetter(c) || isAsciiSpace(c); });
}

bool isNumeric(const std::string& text) { return allOf(text, isAsciiDigit); }

bool isEmailID(const std::string& text) {
  static const Poco::RegularExpression kAddress("^[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,4}$");
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Poco::RegularExpression::Match found;
  return kAddress.match(upper, 0, found) > 0;
}

bool isValidPassword(const std::string& text) {
  return text.size() >= 8 && std::any_of(text.begin(), text.end(), [](char c) {
           return isAsciiDigit(static_cast<unsigned char>(c));
         });
}

bool isAudio(const std::string& text) { return containsAny(text, kAudio); }
bool isDoc(const std::string& text) { return containsAny(text, kDoc); }
bool isPicture(const std::string& text) { return containsAny(text, kPicture); }
bool isVideo(const std::string& text) { return containsAny(text, kVideo); }

// The unit is chosen from the exact size before rounding, so 1048575 bytes, one short of a
// megabyte, read "1024 KB". With two decimals 1610612736 gives "1.50 GB".
std::string readableFileSize(std::int64_t size, int precision) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = kKB * 1024;
  constexpr std::int64_t kGB = kMB * 1024;
  const double n = static_cast<double>(size);
  if (size >= kGB) return Poco::NumberFormatter::format(n / kGB, precision) + " GB";
  if (size >= kMB) return Poco::NumberFormatter::format(n / kMB, precision) + " MB";
  if (size >= kKB) return Poco::NumberFormatter::format(n / kKB, 0) + " KB";
  if (size > 0) return std::to_string(size) + " B";
  if (size < 0) return "0 B";
  // Only a size of 0 gets this far.
  return "";
}

std::string localTimeStrFromUTCTime(const Poco::DateTime& utc, int tzd) {
  return Poco::DateTimeFormatter::format(toLocal(utc, tzd), "%Y-%m-%d %H:%M:%S");
}

// The offset includes daylight saving as it is today, not as it was at `utc`: in Central Europe a
// July time shown in January is shifted by one hour, not two.
std::string localTimeStrFromUTCTime(const Poco::DateTime& utc) {
  return localTimeStrFromUTCTime(utc, Poco::Timezone::tzd());
}

std::string localTimeStrFromUTCStr(const std::string& utc) {
  // The parser wants a place for a zone, but the format has no zone field; the text is taken as
  // UTC and this value is not used.
  int tzd = 0;
  return localTimeStrFromUTCTime(Poco::DateTimeParser::parse("%Y-%m-%d %H:%M:%S", utc, tzd));
}

// localTimeTexts writes this format by hand, so a change here has to be made there too.
std::string localNiceTimeStrFromUTCTime(const Poco::DateTime& utc, int tzd) {
  return Poco::DateTimeFormatter::format(toLocal(utc, tzd), "%b %e, %Y %h:%M %A");
}

std::string localNiceTimeStrFromUTCTime(const Poco::DateTime& utc) {
  return localNiceTimeStrFromUTCTime(utc, Poco::Timezone::tzd());
}

// Both paths must give the same texts. The example followed below is 1709665744 with offset 0,
// which is 2024-03-05 19:09:04.
void localTimeTexts(std::int64_t epochSeconds, int tzd, std::string& nice, std::string& sortable) {
  // Inside years 1900 to 9999 the texts are counted here (days to a civil date as in the
  // proleptic Gregorian calendar the date-time library keeps); outside, the library writes them.
  constexpr std::int64_t kFirst = -2208988800;  // 1900-01-01 00:00:00
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31 23:59:59
  // The limits keep the year at four digits, for the UTC time and the shifted one. Testing
  // epochSeconds first also keeps the sum with tzd from overflowing.
  const bool counted = epochSeconds >= kFirst && epochSeconds <= kLast &&
                       epochSeconds + tzd >= kFirst && epochSeconds + tzd <= kLast;
  if (!counted) {
    const Poco::DateTime utc(
        Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(epochSeconds)));
    nice = localNiceTimeStrFromUTCTime(utc, tzd);
    sortable = localTimeStrFromUTCTime(utc, tzd);
    return;
  }
  const std::int64_t local = epochSeconds + tzd;
  // Division in C++ cuts towards zero, so times before 1970 are rounded down by hand: -1 gives day
  // -1 and second 86399, the last second of 1969. The example gives day 19787.
  const std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const int secondOfDay = static_cast<int>(local - days * 86400);
  // Days since 1970-01-01 to year, month, day (eras of 400 years from 0000-03-01).
  const std::int64_t shifted = days + 719468;
  // 146097 days make 400 Gregorian years. In the example 19787 + 719468 = 739255, which is era 5
  // and day 8770 of it.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const int dayOfEra = static_cast<int>(shifted - era * 146097);
  // Takes the leap days out before dividing by 365: (8770 - 6) / 365 gives year 24 of the era. The
  // last term keeps day 146096, the final leap day, in year 399.
  const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  // Years start in March here, so the leap day falls at the end and cannot move the other months.
  // The example gives 8770 - 8766 = 4.
  const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March have 31 + 30 + 31 + 30 + 31 = 153 days, and the pattern repeats from
  // August. Day 4 gives index 0, and the next line makes it the 5th.
  const int monthIndex = (5 * dayOfYear + 2) / 153;  // from March
  const int day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  // Index 0 to 9 is March to December; 10 and 11 are January and February.
  const int month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February close the year that began in March, so they belong to the next civil
  // year.
  const int year = static_cast<int>(yearOfEra + era * 400) + (month <= 2 ? 1 : 0);
  const int hour = secondOfDay / 3600;
  const int minute = secondOfDay / 60 % 60;
  const int second = secondOfDay % 60;

  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Writes exactly two digits and no terminator; the value must lie between 0 and 99.
  auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  auto four = [&two](char* at, int value) {
    two(at, value / 100);
    two(at + 2, value % 100);
  };
  // The longer text takes at most 21 characters. No terminating zero is written, so both
  // assignments below pass a length.
  char text[32];
  // "%b %e, %Y %h:%M %A": "Mar 5, 2024 07:09 PM"
  char* at = text;
  // Each name takes three letters: March starts at (3 - 1) * 3 = 6.
  for (int i = 0; i < 3; ++i) *at++ = kMonths[(month - 1) * 3 + i];
  *at++ = ' ';
  // A day below 10 gets neither a zero nor a blank in front, as with %e.
  if (day >= 10) *at++ = static_cast<char>('0' + day / 10);
  *at++ = static_cast<char>('0' + day % 10);
  *at++ = ',';
  *at++ = ' ';
  four(at, year);
  at += 4;
  *at++ = ' ';
  // On the 12-hour clock hour 0 and hour 12 both read 12, and 19 reads 07.
  two(at, hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour));
  at += 2;
  *at++ = ':';
  two(at, minute);
  at += 2;
  *at++ = ' ';
  *at++ = hour < 12 ? 'A' : 'P';
  *at++ = 'M';
  // The text must be copied out here, since the same buffer is overwritten for the second one.
  nice.assign(text, static_cast<std::size_t>(at - text));
  // "%Y-%m-%d %H:%M:%S": "2024-03-05 19:09:04"
  four(text, year);
  text[4] = '-';
  two(text + 5, month);
  text[7] = '-';
  two(text + 8, day);
  text[10] = ' ';
  two(text + 11, hour);
  text[13] = ':';
  two(text + 14, minute);
  text[16] = ':';
  two(text + 17, second);
  // 19 is the fixed length of this form; characters left from the longer text may follow in the
  // buffer.
  sortable.assign(text, 19);
}

std::string removeInvalidXMLChars(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes of UTF-8 characters would be negative, fall below 0x20 and be
    // dropped without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
  }
  return out;
}

// "O'Brien" becomes "O''Brien". The enclosing quotes are not added here.
std::string sanitizeSQL(const std::string& text) {
  return Poco::replace(text, std::string("'"), std::string("''"));
}

// Each branch is reached only when the larger unit is 0, and parts of a unit are cut off: 90
// minutes read "1 hour ago".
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

int leadingInteger(const std::string& text) {
  // strtoll stops at the first character that does not fit and holds huge numbers at its own
  // limits, so "12abc" gives 12 and "99999999999" is clamped to 2147483647.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int wholeInteger(const std::string& text) {
  // The search starts at index 1 because the first character may be a sign; it is tested
  // separately, and a sign alone is refused. The check for an empty text must come first, as
  // text[0] is read after it.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789", 1) == std::string::npos &&
                      (isAsciiDigit(static_cast<unsigned char>(text[0])) ||
                       ((text[0] == '+' || text[0] == '-') && text.size() > 1));
  if (digits) {
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // make a good number fail.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == 0 && value >= INT32_MIN && value <= INT32_MAX) return static_cast<int>(value);
  }
  throw Poco::SyntaxException("Not a valid integer", text);
}

std::string sanitizeString(const std::string& text, bool escape) {
  try {
    std::string out = text;
    const int options = Poco::RegularExpression::RE_CASELESS;
    // Decoding comes before the removal so that encoded tags go too: "&lt;b&gt;hi" turns into
    // "<b>hi" and then "hi". The caseless option also covers "%3C" and "&LT;".
    Poco::RegularExpression(kLessThanForms, options)
        .subst(out, "<", Poco::RegularExpression::RE_GLOBAL);
    Poco::RegularExpression(kGreaterThanForms, options)
        .subst(out, ">", Poco::RegularExpression::RE_GLOBAL);
    // A '<' with no '>' after it is no tag and stays: "a < b" is kept, and with `escape` it
    // becomes "a &lt; b".
    Poco::RegularExpression("<[^>]*>", options).subst(out, "", Poco::RegularExpression::RE_GLOBAL);
    if (escape) {
      // Must follow the tag removal, which looks for real angle brackets. None of the entities
      // contains a character replaced by a later line, so nothing is escaped twice.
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
    // After a failure the half-cleaned text is discarded, so a caller cannot tell it from a text
    // that was cleaned down to nothing.
    return "";
  } catch (...) {
    return "";
  }
}

}  // namespace Nelvor::Util
