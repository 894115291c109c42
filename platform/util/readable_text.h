// util/readable_text.h: tests of user text (character classes, e-mail addresses, passwords,
// media kinds), readable forms of sizes, spans and times, and the cleaning of user text.
//
// Stateless free functions; safe on any thread.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <string>

namespace Nelvor::Util {

// Character classes, ASCII only: true when every byte belongs to the class (a byte of 0x80 or
// above never does); the empty text gives true. White space is blank, \t, \n, \v, \f and \r.
bool isAlpha(const std::string& text);
bool isAlphaNumeric(const std::string& text);
bool isAlphaNumericSpace(const std::string& text);
bool isAlphaSpace(const std::string& text);
bool isNumeric(const std::string& text);

// The C decimal conversion of a text: leading white space, a sign and the leading digits; 0
// without digits, and a number beyond the range of int held at its nearest end.
int leadingInteger(const std::string& text);

// An optional sign and decimal digits filling the whole text, within the 32-bit range; throws
// Poco::SyntaxException for anything else.
int wholeInteger(const std::string& text);

// An e-mail address: name@domain.tld with a top-level domain of two to four letters, any case.
bool isEmailID(const std::string& text);

// At least 8 bytes and at least one ASCII digit.
bool isValidPassword(const std::string& text);

// Media kinds of a file extension (or any text): true when one of the kind's extensions occurs
// anywhere in the lower-cased text ("wave" is audio, "mts" is video, "ts" is not).
bool isAudio(const std::string& text);
bool isDoc(const std::string& text);
bool isPicture(const std::string& text);
bool isVideo(const std::string& text);

// "1.50 GB", "12.00 MB" (with `precision` decimals), "7 KB" (no decimals), "12 B"; a negative
// size gives "0 B" and a size of 0 the empty text. Units step by 1024.
std::string readableFileSize(std::int64_t size, int precision);

// The UTC date-time in the machine's local time (the zone's offset in force now), as
// "YYYY-MM-DD HH:MM:SS".
std::string localTimeStrFromUTCTime(const Poco::DateTime& utc);
// The same for a UTC text in that form (read leniently); an unreadable text raises
// Poco::SyntaxException.
std::string localTimeStrFromUTCStr(const std::string& utc);
// The UTC date-time in local time as "Mar 5, 2024 07:09 PM".
std::string localNiceTimeStrFromUTCTime(const Poco::DateTime& utc);

// The same two texts for a given zone differential in seconds (Poco::Timezone::tzd()), for a
// caller that writes many times with one look at the zone.
std::string localTimeStrFromUTCTime(const Poco::DateTime& utc, int tzd);
std::string localNiceTimeStrFromUTCTime(const Poco::DateTime& utc, int tzd);
// Both texts at once for a UTC time in seconds since 1970, written over `nice` and `sortable`
// (their room is reused): for a listing that writes the times of many entries.
void localTimeTexts(std::int64_t epochSeconds, int tzd, std::string& nice, std::string& sortable);

// Drops every control byte below 0x20 except tab, line feed and carriage return.
std::string removeInvalidXMLChars(const std::string& text);

// Doubles every apostrophe, for an SQL text literal.
std::string sanitizeSQL(const std::string& text);

// "few seconds ago", "<n> minute(s) ago", "<n> hour(s) ago" or "<n> day(s) ago" for the
// largest whole unit, followed by a line feed, each text translated through the process's
// translation manager. A negative span gives the seconds text.
std::string readableTimeSpan(const Poco::Timespan& span);

// Decodes every encoded form of '<' and '>' (URL form, named, decimal and hexadecimal
// references, with or without ';'), removes every tag "<...>", and with `escape` then writes
// < > ( ) " ' as the entities &lt; &gt; &#40; &#41; &#34; &#39;. An internal error gives the
// empty text (logged on "root").
std::string sanitizeString(const std::string& text, bool escape);

}  // namespace Nelvor::Util
