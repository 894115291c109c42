// util/readable_text.h: readable forms of time spans and the cleaning of user text.
//
// Stateless free functions; safe on any thread.
#pragma once

#include <Poco/Timespan.h>

#include <string>

namespace Nelvor::Util {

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
