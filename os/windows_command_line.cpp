// os/windows_command_line.cpp
#include "os/windows_command_line.h"

namespace hx::os {

namespace {

// Writes `arg` with its double quotes escaped and, when `enclose`, between double quotes: a
// quote gets a backslash, and the backslashes before a quote (or before the closing quote) are
// doubled, so that the rules read back exactly `arg`.
std::string Escape(std::string_view arg, bool enclose) {
  std::string out = enclose ? "\"" : "";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (enclose) {
    // Backslashes before the closing quote are doubled so that the quote stays a delimiter.
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True when the rules read `arg` as one argument: no blank or tab outside double quotes and no
// double quote left open.
bool ReadsAsOneArgument(std::string_view arg) {
  bool in_quotes = false;
  for (size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < arg.size() && arg[i] == '\\') ++n, ++i;
      // An odd run escapes the quote after it (the loop steps over it); otherwise the
      // character after the run is looked at again, a quote as a delimiter.
      if (!(i < arg.size() && arg[i] == '"' && n % 2 == 1)) --i;
      continue;
    }
    if (c == '"') {
      if (in_quotes && i + 1 < arg.size() && arg[i + 1] == '"') {
        ++i;  // two quotes inside a quoted part: one literal quote
        continue;
      }
      in_quotes = !in_quotes;
      continue;
    }
    if (!in_quotes && IsBlank(c)) return false;
  }
  return !in_quotes;
}

}  // namespace

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  return Escape(arg, true);
}

std::string EncloseWindowsArg(std::string_view arg) { return Escape(arg, true); }

std::string QuoteWindowsArgOnBlank(std::string_view arg) {
  return Escape(arg, arg.empty() || arg.find_first_of(" \t") != std::string_view::npos);
}

std::string QuoteWindowsArgUnlessQuoted(std::string_view arg) {
  if (!arg.empty() && ReadsAsOneArgument(arg)) return std::string(arg);
  return Escape(arg, true);
}

std::string WindowsCommandLineUnlessQuoted(std::string_view program,
                                           const std::vector<std::string>& args) {
  bool in_quotes = false, blank_outside = false;
  for (char c : program) {
    if (c == '"') in_quotes = !in_quotes;
    blank_outside = blank_outside || (!in_quotes && IsBlank(c));
  }
  std::string line = blank_outside ? "\"" + std::string(program) + "\"" : std::string(program);
  for (const auto& a : args) {
    if (a.empty()) continue;
    line += ' ';
    line += QuoteWindowsArgUnlessQuoted(a);
  }
  return line;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos || program.empty()) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

std::vector<std::string> ParseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // The program: quotes delimit, backslashes are literal.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) break;
    program += c;
  }
  out.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;  // the loop's ++i steps over the quote
          }
          --i;  // the quote is handled as a delimiter next round
          continue;
        }
        arg.append(n, '\\');
        --i;
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
          continue;
        }
        inQuotes = !inQuotes;
        continue;
      }
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      arg += c;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace hx::os
