// os/windows_command_line.h: the command line of a Windows process, built from an argument
// vector and read back.
//
// A Windows program receives one command-line text; the C runtime splits it into arguments by
// fixed rules: blanks and tabs separate arguments outside double quotes; a double quote opens or
// closes a quoted part; 2n backslashes followed by a quote give n backslashes and the quote acts
// as a delimiter; 2n+1 backslashes followed by a quote give n backslashes and a literal quote;
// backslashes not followed by a quote are literal; inside a quoted part, two quotes in a row give
// one literal quote. The first argument (the program) is read differently: up to the next blank
// outside quotes, quotes removed, backslashes always literal.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hx::os {

// One argument in the form that the rules above read back as exactly `arg` (an empty argument
// becomes "").
std::string QuoteWindowsArg(std::string_view arg);

// The whole command line: the program (quoted when it holds a blank or tab; a program holding a
// double quote cannot be written) and each argument quoted, joined by blanks.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line by the rules above; the first element is the program.
std::vector<std::string> ParseWindowsCommandLine(std::string_view line);

}  // namespace hx::os
