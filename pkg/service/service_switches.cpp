/*
 * Splits a program's argument list into the service registration switches and the arguments that
 * stay with the program. ParseServiceSwitches walks the list once and tries each argument after
 * the first against the known switches through Switch; what matches none is kept in its order.
 */
#include "pkg/service/service_program.h"

#include <cctype>
#include <cstdlib>

namespace hx::service {

namespace {

// "/name=value" or "/name:value" (the forms POCO's option processor takes) against `name`,
// without regard to case.
bool Switch(std::string_view arg, std::string_view name, std::string* value) {
  // The length check also keeps arg[i + 1] below in range.
  if (arg.size() < name.size() + 1 || arg[0] != '/') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i + 1])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  std::string_view rest = arg.substr(name.size() + 1);
  // A null value marks a switch that takes none and must end right after its name:
  // "/registerServiceX" leaves "X" and is no match.
  if (value == nullptr) return rest.empty();
  if (rest.empty() || (rest[0] != '=' && rest[0] != ':')) return false;
  *value = std::string(rest.substr(1));
  return true;
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& argv) {
  ServiceSwitches out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::string value;
    // The program's own path is kept even if it starts with "/".
    if (i == 0) {
      out.args.push_back(a);
    } else if (Switch(a, "registerService", nullptr)) {
      out.registerService = true;
    } else if (Switch(a, "unregisterService", nullptr)) {
      out.unregisterService = true;
    } else if (Switch(a, "displayName", &value)) {
      out.displayName = value;
    } else if (Switch(a, "description", &value)) {
      out.description = value;
    } else if (Switch(a, "startup", &value)) {
      std::string v;
      for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (v == "auto" || v == "automatic") {
        out.startup = "automatic";
      } else if (v == "manual") {
        out.startup = "manual";
      } else if (out.error.empty()) {
        // The first bad value is the one reported, in its own case.
        out.error = "argument to /startup must be 'automatic' or 'manual': " + value;
      }
    } else {
      out.args.push_back(a);
    }
  }
  return out;
}

#ifndef _WIN32
// Ends at once, without atexit handlers or destructors of static objects.
void EndProcess(int code) { std::_Exit(code); }
#endif

}  // namespace hx::service
