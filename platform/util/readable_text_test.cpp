/*
 * Checks the text helpers of this folder, and the SHA-1 hash, mostly through tables of inputs and
 * expected results that a loop feeds to the function under test. Texts that depend on the local
 * zone run in ZoneTest, which changes the TZ variable of the whole process and so has to put it
 * back. localTimeTexts has no table of expected texts: the two functions built on Poco::DateTime
 * serve as its reference, called with the same instant and offset.
 */
#include "platform/util/readable_text.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/util/checksums.h"

namespace Nelvor::Util {
namespace {

// The empty text belongs to every class. The row of control characters shows that "space" covers
// tab, newline, vertical tab, form feed and carriage return, and the UTF-8 row that bytes above
// 127 are not letters.
TEST(TextTestsTest, CharacterClasses) {
  const struct {
    const char* text;
    bool alpha, alnum, alnumSpace, alphaSpace, numeric;
  } kCases[] = {
      {"", true, true, true, true, true},
      {"abcXYZ", true, true, true, true, false},
      {"0123", false, true, true, false, true},
      {"ab 12", false, false, true, false, false},
      {"ab\tcd\n\v\f\r", false, false, true, true, false},
      {"caf\xc3\xa9", false, false, false, false, false},
      {"a_b", false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isAlpha(c.text), c.alpha) << c.text;
    EXPECT_EQ(isAlphaNumeric(c.text), c.alnum) << c.text;
    EXPECT_EQ(isAlphaNumericSpace(c.text), c.alnumSpace) << c.text;
    EXPECT_EQ(isAlphaSpace(c.text), c.alphaSpace) << c.text;
    EXPECT_EQ(isNumeric(c.text), c.numeric) << c.text;
  }
}

TEST(TextTestsTest, EmailAddressesAndPasswords) {
  const struct {
    const char* text;
    bool ok;
  } kAddresses[] = {
      {"jo.doe+x@mail.example.com", true}, {"JO@EXAMPLE.INFO", true}, {"a@b.co", true},
      {"a@b.co\n", true},                 {"a@b.museum", false},     {"a@bcom", false},
      {"@b.com", false},                   {"a b@c.com", false},      {"", false},
  };
  for (const auto& c : kAddresses) EXPECT_EQ(isEmailID(c.text), c.ok) << c.text;

  // Seven digits fail where eight pass, so length counts; eight letters fail until one becomes a
  // digit, so a digit is required and a letter is not.
  EXPECT_FALSE(isValidPassword("1234567"));
  EXPECT_FALSE(isValidPassword("abcdefgh"));
  EXPECT_TRUE(isValidPassword("abcdefg1"));
  EXPECT_TRUE(isValidPassword("12345678"));
}

// Kinds match the whole extension in either case: "mts" is a video but its tail "ts" is nothing.
// Kinds may overlap, as "ogg" is both audio and video.
TEST(TextTestsTest, MediaKinds) {
  const struct {
    const char* text;
    bool audio, doc, picture, video;
  } kCases[] = {
      {"MP3", true, false, false, false},   {"wave", true, false, false, false},
      {"ogg", true, false, false, true},    {"docx", false, true, false, false},
      {"rtf", false, true, false, false},   {"JPEG", false, false, true, false},
      {"cr2", false, false, true, false},   {"ts", false, false, false, false},
      {"mts", false, false, false, true},   {"M2TS", false, false, false, true},
      {"", false, false, false, false},     {"WMV", false, false, false, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isAudio(c.text), c.audio) << c.text;
    EXPECT_EQ(isDoc(c.text), c.doc) << c.text;
    EXPECT_EQ(isPicture(c.text), c.picture) << c.text;
    EXPECT_EQ(isVideo(c.text), c.video) << c.text;
  }
}

// Precision applies from MB upwards; KB is rounded to a whole number, so 1536 / 1024 = 1.5 gives
// "2 KB". The unit is chosen before rounding, hence 1048575 gives "1024 KB" and not "1.00 MB". GB
// is the largest unit: 5 * 1024 GB stays "5120 GB". The 5LL makes that product 64-bit, as it would
// overflow an int.
TEST(ReadableTextTest, FileSizes) {
  const struct {
    std::int64_t size;
    int precision;
    const char* text;
  } kCases[] = {
      {0, 2, ""},
      {-5, 2, "0 B"},
      {1, 2, "1 B"},
      {1023, 2, "1023 B"},
      {1024, 2, "1 KB"},
      {1536, 2, "2 KB"},
      {1048575, 2, "1024 KB"},
      {1048576, 2, "1.00 MB"},
      {1572864, 1, "1.5 MB"},
      {1073741824, 2, "1.00 GB"},
      {5LL * 1073741824 * 1024, 0, "5120 GB"},
  };
  for (const auto& c : kCases) EXPECT_EQ(readableFileSize(c.size, c.precision), c.text) << c.size;
}

// Sets TZ for one test and restores the process's zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override { GTEST_SKIP() << "Windows takes the zone from its settings, not from TZ"; }
#endif
  // Only the first call saves the old zone; a later call in the same test would otherwise save the
  // test's own zone as the one to restore.
  void SetZone(const char* zone) {
    if (!saved_) {
      // The value is copied at once, because changing the environment may invalidate the pointer
      // from getenv.
      const char* old = std::getenv("TZ");
      saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string());
      had_ = old != nullptr;
    }
    SetTz(zone);
  }
  void TearDown() override {
    if (saved_) SetTz(had_ ? saved_->c_str() : nullptr);
  }
  static void SetTz(const char* zone) {
#ifdef _WIN32
    ::_putenv_s("TZ", zone == nullptr ? "" : zone);
    ::_tzset();
#else
    if (zone != nullptr) setenv("TZ", zone, 1); else unsetenv("TZ");
    // The C library keeps the zone it has already read; tzset makes it read TZ again.
    tzset();
#endif
  }

 private:
  std::optional<std::string> saved_;
  // Tells a TZ that was unset from one set to an empty text, so that TearDown removes the variable
  // in the first case.
  bool had_ = false;
};

TEST_F(ZoneTest, LocalTimeTexts) {
  SetZone("UTC0");
  EXPECT_EQ(localTimeStrFromUTCTime(Poco::DateTime(2024, 3, 5, 19, 9, 4)), "2024-03-05 19:09:04");
  // Hour 0 is written as 12 AM and hour 12 as 12 PM; the hour is padded to two digits, the day is
  // not.
  EXPECT_EQ(localNiceTimeStrFromUTCTime(Poco::DateTime(2024, 3, 5, 0, 7)), "Mar 5, 2024 12:07 AM");
  EXPECT_EQ(localNiceTimeStrFromUTCTime(Poco::DateTime(2024, 3, 5, 12, 7)), "Mar 5, 2024 12:07 PM");
  EXPECT_EQ(localNiceTimeStrFromUTCTime(Poco::DateTime(2024, 11, 25, 19, 9)),
            "Nov 25, 2024 07:09 PM");

  // Five and a half hours ahead, no daylight saving: the date moves with the shift.
  SetZone("IST-5:30");
  // The offset in TZ counts westwards, so the minus sign means ahead of UTC: 20:00 + 5:30 = 01:30
  // on the next day, here also the next year.
  EXPECT_EQ(localTimeStrFromUTCTime(Poco::DateTime(2024, 12, 31, 20, 0, 0)), "2025-01-01 01:30:00");
  EXPECT_EQ(localTimeStrFromUTCStr("2024-12-31 20:00:00"), "2025-01-01 01:30:00");
  EXPECT_EQ(localTimeStrFromUTCStr("2024/12/31T20.00.00"), "2025-01-01 01:30:00");

  SetZone("EST5");
  // Five hours behind, 03:00 becomes 22:00 of the day before, back across the year's end.
  EXPECT_EQ(localTimeStrFromUTCStr("2024-01-01 03:00:00"), "2023-12-31 22:00:00");
  // Month 13 and day 45 are refused, not carried over into the next year.
  EXPECT_THROW(localTimeStrFromUTCStr("2024-13-45 10:00:00"), Poco::SyntaxException);
}

// localTimeTexts counts the texts itself inside years 1900 to 9999: they must be the date-time
// library's, at the edges (leap days, centuries, midnight and noon, a daylight-saving switch,
// zones with half and quarter hours, the ends of the counted range) and across the range.
TEST(ReadableTextTest, TimeTextsOfEpochSecondsAreTheDateTimeLibrarys) {
  auto expectLibrarys = [](std::int64_t epoch, int tzd) {
    const Poco::DateTime utc(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(epoch)));
    // Starts out filled so that a result written over it without clearing would leave a visible
    // tail.
    std::string nice = "old text that is longer than the new one";
    std::string sortable;
    localTimeTexts(epoch, tzd, nice, sortable);
    EXPECT_EQ(nice, localNiceTimeStrFromUTCTime(utc, tzd)) << epoch << " " << tzd;
    EXPECT_EQ(sortable, localTimeStrFromUTCTime(utc, tzd)) << epoch << " " << tzd;
  };
  const struct {
    std::int64_t epoch;
    int tzd;
  } kCases[] = {
      {0, 0},                // 1970-01-01 00:00:00: 12 AM
      {-1, 0},               // 1969-12-31 23:59:59
      {43200, 0},            // noon: 12 PM
      {46800, 0},            // 01:00 PM
      {951782400, 0},        // 2000-02-29 00:00:00
      {951868799, 0},        // 2000-02-29 23:59:59
      {4107542399, 0},       // 2100-02-28 23:59:59 (2100 has no leap day)
      {4107542400, 0},       // 2100-03-01
      {1798761599, 0},       // 2026-12-31 23:59:59
      {1798761599, 3600},    // ... one hour ahead: the next year
      {1774746000, 3600},    // 2026-03-29 01:00:00 UTC, Europe's switch, before it
      {1774746000, 7200},    // ... and after it
      {1793512800, -14400},  // 2026-11-01 06:00:00 UTC, a switch in America
      {1793512800, -18000},
      {1767225600, 50400},    // fourteen hours ahead
      {1767225600, -43200},   // twelve hours behind
      {1767225600, 19800},    // five and a half hours ahead
      {1767225600, 20700},    // five and three quarters
      {-301611355, 0},        // 1960-06-09, before 1970
      {10413835200, 0},       // 2300-01-01 12:00:00
      {-2208988800, 0},       // 1900-01-01 00:00:00, the first counted second
      {-2208988800, -1},      // ... one second before it in local time: the library's texts
      {-2208988801, 3600},    // before the range in UTC, inside it in local time
      {253402300799, 0},      // 9999-12-31 23:59:59, the last counted second
      {253402300799, 1},      // ... past it in local time
      {253402300800, -7200},  // past the range in UTC
  };
  for (const auto& c : kCases) expectLibrarys(c.epoch, c.tzd);
  // Across the whole range (a step of a little under 148 days), and hour by hour plus a
  // few seconds over two and a half years, in four zones.
  for (const int tzd : {0, 3600, -18000, 19800}) {
    // The step is 147 days, 22 hours and one second, so the time of day shifts with each of the
    // 20001 instants per zone. HasFailure covers the whole test: after the first mismatch, even
    // one in the table above, the loops stop and don't flood the log.
    for (std::int64_t epoch = -2208988800; epoch <= 253402300799 && !HasFailure();
         epoch += 12780001) {
      expectLibrarys(epoch, tzd);
    }
    // 3607 seconds is an hour and seven seconds, so minutes and seconds vary along with the hour.
    for (std::int64_t epoch = 1700000000; epoch < 1700000000 + 20000LL * 3607 && !HasFailure();
         epoch += 3607) {
      expectLibrarys(epoch, tzd);
    }
  }
}

TEST(ReadableTextTest, XmlCharactersAndSqlLiterals) {
  // The explicit length is needed to get past the zero byte in the middle. The literal has 14
  // characters, so 15 takes in its closing zero too, which is removed like the other control
  // characters.
  EXPECT_EQ(removeInvalidXMLChars(std::string("a\vb\0c\td\ne\rf\x1f\xc3\xa9", 15)),
            "abc\td\ne\rf\xc3\xa9");
  EXPECT_EQ(sanitizeSQL("it's a 'test'"), "it''s a ''test''");
  EXPECT_EQ(sanitizeSQL("no quotes; \"x\""), "no quotes; \"x\"");
}

// Only the largest unit is shown, rounded down: 1 hour 30 minutes gives "1 hour", 8 days 5 hours
// "8 days". Below a minute, negative spans included, the text is "few seconds". The two-argument
// Timespan takes seconds and microseconds, the five-argument one starts at days.
TEST(ReadableTextTest, TimeSpans) {
  const struct {
    Poco::Timespan span;
    const char* text;
  } kCases[] = {
      {Poco::Timespan(59, 0), "few seconds ago\n"},
      {Poco::Timespan(0, 0, 1, 0, 0), "1 minute ago\n"},
      {Poco::Timespan(0, 0, 59, 59, 0), "59 minutes ago\n"},
      {Poco::Timespan(0, 1, 30, 0, 0), "1 hour ago\n"},
      {Poco::Timespan(1, 0, 0, 0, 0), "1 day ago\n"},
      {Poco::Timespan(8, 5, 0, 0, 0), "8 days ago\n"},
      {Poco::Timespan(-5, 0), "few seconds ago\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(readableTimeSpan(c.span), c.text);
}

// Reads as far as the digits go and gives 0 when there are none. Values beyond int are clamped to
// its nearest end, even the last one, which doesn't fit 64 bits either.
TEST(ReadableTextTest, LeadingIntegers) {
  const std::pair<const char*, int> cases[] = {
      {"8080", 8080}, {"abc", 0}, {"80x", 80}, {" \t42", 42}, {"-7", -7}, {"+5", 5}, {"", 0},
      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"99999999999999999999999", INT_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(leadingInteger(text), value) << text;
}

// Unlike leadingInteger, the whole text must be the number: spaces, a lone sign or trailing
// characters throw, and so does 2147483648, one past INT_MAX, instead of being clamped.
TEST(ReadableTextTest, WholeIntegersFillTheText) {
  const std::pair<const char*, int> accepted[] = {
      {"0", 0}, {"42", 42}, {"-7", -7}, {"+5", 5}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
  };
  for (const auto& [text, value] : accepted) EXPECT_EQ(wholeInteger(text), value) << text;
  for (const char* text : {"", "12abc", " 1", "1 ", "-", "+", "2147483648", "1.5", "0x10"}) {
    EXPECT_THROW(wholeInteger(text), Poco::SyntaxException) << text;
  }
}

// Percent codes and entities are decoded before tags are removed, or the encoded tags would
// survive. "&#060" is decoded even without its semicolon, and the "<" stays because no ">" closes
// it. Escaping applies to what is left, so "<b>name</b>" gives plain "name" even with the flag
// set.
TEST(ReadableTextTest, SanitizeRemovesEncodedAndPlainTags) {
  const struct {
    const char* in;
    bool escape;
    const char* out;
  } kCases[] = {
      {"%3CScRiPt%3Ealert(1)%3c/script%3e", false, "alert(1)"},
      {"a &lt;b&gt;bold&lt;/b&gt; c", false, "a bold c"},
      {"x &#060y", false, "x <y"},
      {"1 < 2", true, "1 &lt; 2"},
      {"say \"hi\" (it's)", true, "say &#34;hi&#34; &#40;it&#39;s&#41;"},
      {"<b>name</b>", true, "name"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitizeString(c.in, c.escape), c.out) << c.in;
}

TEST(ChecksumsTest, Sha1Hex) {
  EXPECT_EQ(getSHA1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(getSHA1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace Nelvor::Util
