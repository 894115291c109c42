// pkg/quote/quote.h: a text as a quoted string literal, the way the system's messages quote
// values (%q).
//
// The text goes in double quotes; \" \\ \a \b \f \n \r \t \v stand for themselves, other control
// bytes, DEL and every byte that is not part of valid UTF-8 are written \xNN (two lower-case hex
// digits), and printable UTF-8 is kept as it is:
//
//   Quote("C:\\dir\n")      -> "\"C:\\\\dir\\n\""
//   Quote("caf\xc3\xa9\xff") -> "\"caf\xc3\xa9\\xff\""
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hx {

std::string Quote(std::string_view text);
// Appends Quote(text) to `out`.
void AppendQuoted(std::string& out, std::string_view text);

// The length of the valid UTF-8 sequence that `text` starts with: 1 to 4, or 0 when the first
// bytes are not valid UTF-8 (a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF, a cut-off sequence) or `text` is empty.
std::size_t Utf8SequenceLength(std::string_view text);

}  // namespace hx
