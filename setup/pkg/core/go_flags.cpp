/*
 * Matches command-line arguments against a table of named options and writes the values straight
 * into variables the caller owns. String and Bool fill the table, and Parse then leaves either the
 * positional arguments or an error text; Usage prints the same table. The targets must live until
 * Parse returns, and values stored before an error stay stored.
 */
#include "setup/pkg/core/go_flags.h"

#include <optional>

namespace hx::setup {

void GoFlags::String(std::string name, std::string* target, std::string usage) {
  // Defining a name again replaces the earlier option. Which of the two pointers is set tells
  // Parse the option's kind.
  options_[std::move(name)] = Option{std::move(usage), target, nullptr};
}

void GoFlags::Bool(std::string name, bool* target, std::string usage) {
  options_[std::move(name)] = Option{std::move(usage), nullptr, target};
}

GoFlags::Outcome GoFlags::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument is too short to be an option; it ends the options and stays
    // in the positional arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::optional<std::string> value;
    // Only the first "=" splits: "c=a=b" gives name "c" and value "a=b". "config=" gives an empty
    // value, which is not the same as no value and does not consume the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Tested after the lookup, so a program that defines "h" or "help" itself gets its own
      // option.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Option& option = it->second;
    // A boolean never looks at the next argument: in "-v file", "file" stays positional.
    if (option.flag != nullptr) {
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "TRUE" ||
          *value == "True" || *value == "T") {
        *option.flag = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "FALSE" ||
                 *value == "False" || *value == "F") {
        *option.flag = false;
      } else {
        error_ = "invalid boolean value \"" + *value + "\" for -" + name;
        return Outcome::kError;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-c -weird" stores "-weird". The
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (option.text != nullptr) *option.text = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

std::string GoFlags::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name;
    if (option.text != nullptr) out += " string";
    out += "\n    \t" + option.usage + "\n";
  }
  return out;
}

}  // namespace hx::setup
