// scanner/bridge/quote.h: a text in double quotes with special characters escaped, the way the
// system's messages quote values (%q): \" \\ \a \b \f \n \r \t \v, other control bytes and
// bytes that are not valid UTF-8 as \xNN, DEL as \x7f, printable UTF-8 kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace hx::scanner::bridge {

std::string Quote(std::string_view text);

}  // namespace hx::scanner::bridge
