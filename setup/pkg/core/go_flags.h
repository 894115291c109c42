// setup/pkg/core/go_flags.h: a command-line option parser in the manner of Go's flag package,
// for hx-setup-tui.
//
// Options are written with one or two leading dashes ("-config", "--config"), a value either
// after "=" or as the next argument; a boolean option takes no value ("-x" or "-x=false").
// Parsing stops at the first argument that is not an option, at a lone "-", and after "--";
// the rest are the positional arguments. "-h" and "-help" (unless defined) ask for help.
//
// Usage() lists the options, one per option in name order:
//   -c string
//     	alias for path to config file
//
// Thread-safety: one parser per thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace hx::setup {

class GoFlags {
 public:
  enum class Outcome { kParsed, kHelp, kError };

  explicit GoFlags(std::string program) : program_(std::move(program)) {}

  // A string option; `target` receives its value when it is given (the later one wins).
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  // Parses `args` (without the program name). kError leaves the problem in Error().
  Outcome Parse(const std::vector<std::string>& args);

  // The problem found by Parse ("flag provided but not defined: -x").
  const std::string& Error() const { return error_; }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:\n" and the option list.
  std::string Usage() const;

 private:
  struct Option {
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  std::string program_;
  std::map<std::string, Option> options_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace hx::setup
