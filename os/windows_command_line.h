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

// The forms in which callers that build command lines themselves write them.
//
// Always enclosed in double quotes: inside, each double quote is preceded by a backslash, and a
// run of backslashes before a double quote or before the closing quote is doubled. Reads back as
// exactly `arg`.
std::string EncloseWindowsArg(std::string_view arg);

// Enclosed as EncloseWindowsArg does only when `arg` holds a blank or a tab or is empty.
// Otherwise it stays as it is, but for its double quotes, each written as a backslash and the
// quote (the backslashes before one doubled), so that it still reads back as exactly `arg` and
// cannot swallow the arguments that follow it.
std::string QuoteWindowsArgOnBlank(std::string_view arg);

// The form of arguments that may come quoted already (a program path in double quotes, an
// argument text holding its own quoted parts): `arg` stays as it is when the rules above read it
// as one argument, with no blank or tab outside double quotes and no double quote left open;
// otherwise it is enclosed as EncloseWindowsArg does. "C:\a b\x.exe" in double quotes stays;
// C:\a b\x.exe is enclosed.
std::string QuoteWindowsArgUnlessQuoted(std::string_view arg);

// A command line in the form above: the program (enclosed when it holds a blank or a tab
// outside double quotes) and, for each argument that is not empty, a blank and the argument as
// QuoteWindowsArgUnlessQuoted writes it. An empty argument adds nothing.
std::string WindowsCommandLineUnlessQuoted(std::string_view program,
                                           const std::vector<std::string>& args);

}  // namespace hx::os
