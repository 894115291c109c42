/*
 * Turns one command line into one operation on the process table, the service registry or the
 * registry store. RunOsTool picks a handler by the first word, and the handler reads its verb from
 * the second. Services and Registry then let Split separate options from words, while Processes
 * takes exactly three arguments and no options. Results go to `out`; a bad command line ends in
 * Usage and a failed operation in Failed, both of which write to `err` and return the exit code
 * for the caller to pass on. The handlers keep nothing between calls.
 */
#include "os/testing/hx-os-tool/os_tool.h"

#include <algorithm>
#include <map>
#include <optional>

#include "os/process_table.h"
#include "os/registry_store.h"
#include "os/service_registry.h"

namespace hx::os::testing {
namespace {

constexpr char kUsage[] =
    "usage: hx-os-tool services create [--display <text>] [--start auto|demand] <name> "
    "<command line>\n"
    "       hx-os-tool services delete|start|stop|state <name>\n"
    "       hx-os-tool registry set [--view 32|64] [--type REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|"
    "REG_DWORD] <key> <value name> [<data>...]\n"
    "       hx-os-tool registry read [--view 32|64] <key> <value name>\n"
    "       hx-os-tool processes find|kill <image name>\n";

struct Command {
  // An option given twice keeps its last value.
  std::map<std::string, std::string> options;  // "--view" -> "32"
  std::vector<std::string> words;
};

// Splits options (each with one value) from the other words, up to a "--" after which every
// argument is a word; none when an option lacks its value or is not one of `known`.
std::optional<Command> Split(const std::vector<std::string>& args, std::size_t from,
                             const std::vector<std::string>& known) {
  Command cmd;
  bool options_end = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    // Only the first "--" is dropped; a later one is an ordinary word. This is how a name or data
    // that itself begins with "--" can be passed.
    if (!options_end && args[i] == "--") {
      options_end = true;
    } else if (!options_end && args[i].starts_with("--")) {
      // The bounds check must come before args[i + 1] is read. The value itself is not examined,
      // so "--display --start" makes "--start" the display text.
      if (std::find(known.begin(), known.end(), args[i]) == known.end() || i + 1 >= args.size())
        return std::nullopt;
      cmd.options[args[i]] = args[i + 1];
      ++i;
    } else {
      cmd.words.push_back(args[i]);
    }
  }
  return cmd;
}

int Failed(std::FILE* err, const hx::Error& error) {
  std::fprintf(err, "hx-os-tool: %s\n", error.message().c_str());
  return 1;
}

int Usage(std::FILE* err) {
  std::fputs(kUsage, err);
  return 2;
}

int Services(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) return Usage(err);
  const std::string& verb = args[1];
  // Parsing starts at 2, after "services" and the verb. Split accepts both options for every verb;
  // the verbs other than create refuse them further down.
  auto cmd = Split(args, 2, {"--display", "--start"});
  if (!cmd) return Usage(err);
  auto& services = DefaultServiceRegistry();
  if (verb == "create") {
    // The service's command line has to arrive as one argument, so a caller quotes it when it
    // contains spaces.
    if (cmd->words.size() != 2) return Usage(err);
    ServiceConfig config{
        .name = cmd->words[0], .display_name = cmd->words[0], .command_line = cmd->words[1]};
    if (cmd->options.count("--display")) config.display_name = cmd->options["--display"];
    // Without --start the start mode stays at the default of ServiceConfig.
    if (cmd->options.count("--start")) {
      const auto& mode = cmd->options["--start"];
      if (mode != "auto" && mode != "demand") return Usage(err);
      config.start_mode =
          mode == "auto" ? ServiceStartMode::kAutomatic : ServiceStartMode::kOnDemand;
    }
    auto done = services.Create(config);
    return done ? 0 : Failed(err, done.error());
  }
  if (cmd->words.size() != 1 || !cmd->options.empty()) return Usage(err);
  const std::string& name = cmd->words[0];
  // Starts out as success. The "state" branch never assigns it, so after printing it falls through
  // to exit code 0.
  hx::Status done;
  if (verb == "delete") {
    done = services.Delete(name);
  } else if (verb == "start") {
    done = services.Start(name);
  } else if (verb == "stop") {
    done = services.Stop(name);
  } else if (verb == "state") {
    auto state = services.State(name);
    if (!state) return Failed(err, state.error());
    std::fprintf(out, "%s\n", std::string(ServiceStateName(*state)).c_str());
  } else {
    return Usage(err);
  }
  return done ? 0 : Failed(err, done.error());
}

std::optional<RegistryValue> ValueOf(const std::string& type,
                                     const std::vector<std::string>& data) {
  // Handled before the size check because a list may have any number of entries, even none; the
  // types below need exactly one.
  if (type == "REG_MULTI_SZ") return RegistryValue::MultiString(data);
  if (data.size() != 1) return std::nullopt;
  if (type == "REG_SZ") return RegistryValue::String(data[0]);
  if (type == "REG_EXPAND_SZ") return RegistryValue::ExpandString(data[0]);
  if (type == "REG_DWORD") {
    try {
      std::size_t used = 0;
      // Base 0 reads the prefix: "10" is 10, "0x10" is 16 and "010" is 8. `used` must cover the
      // whole text, which refuses "12abc", and the upper bound matters where unsigned long is
      // wider than 32 bits. Text that is no number makes stoul throw, which ends in the same empty
      // result and so in exit code 2.
      const unsigned long n = std::stoul(data[0], &used, 0);
      if (used == data[0].size() && n <= 0xFFFFFFFFul)
        return RegistryValue::Dword(static_cast<std::uint32_t>(n));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

int Registry(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) return Usage(err);
  const std::string& verb = args[1];
  auto cmd = Split(args, 2, {"--view", "--type"});
  // Both verbs need the key and the value name. An empty value name still counts as a word.
  if (!cmd || cmd->words.size() < 2) return Usage(err);
  RegistryView view = RegistryView::k64;
  if (cmd->options.count("--view")) {
    const auto& v = cmd->options["--view"];
    if (v != "32" && v != "64") return Usage(err);
    view = v == "32" ? RegistryView::k32 : RegistryView::k64;
  }
  auto& store = DefaultRegistryStore();
  const std::string& key_path = cmd->words[0];
  const std::string& name = cmd->words[1];
  if (verb == "set") {
    const std::string type = cmd->options.count("--type") ? cmd->options["--type"] : "REG_SZ";
    // The data is whatever follows the key and the value name. It is checked before Create, so a
    // bad type or number does not leave a new key behind.
    auto value = ValueOf(type, std::vector<std::string>(cmd->words.begin() + 2, cmd->words.end()));
    if (!value) return Usage(err);
    auto key = store.Create(key_path, view);
    if (!key) return Failed(err, key.error());
    auto done = key->Write(name, *value);
    return done ? 0 : Failed(err, done.error());
  }
  // Reading refuses --type because the stored value decides how it is printed.
  if (verb != "read" || cmd->words.size() != 2 || cmd->options.count("--type")) return Usage(err);
  auto value = store.ReadValue(key_path, view, name);
  if (!value) return Failed(err, value.error());
  switch (value->type) {
    case RegistryType::kString:
    case RegistryType::kExpandString:
      std::fprintf(out, "%s\n", value->text.c_str());
      break;
    case RegistryType::kMultiString:
      // An empty list prints nothing and still exits with 0, unlike a missing value.
      for (const auto& s : value->strings) std::fprintf(out, "%s\n", s.c_str());
      break;
    case RegistryType::kDword:
      std::fprintf(out, "%u\n", value->number);
      break;
  }
  return 0;
}

}  // namespace

// find: the pid of the first running process with that image name; kill: ends that process at
// once. Exit code 1 when none runs.
int Processes(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 3 || (args[1] != "find" && args[1] != "kill")) return Usage(err);
  auto snapshot = DefaultProcessTable().Snapshot();
  if (!snapshot) return Failed(err, snapshot.error());
  // Only the first match is used, so after a kill other processes with the same image name may
  // still run. A caller that wants them all gone repeats the command until it exits with 1.
  const auto pid = FindImage(*snapshot, args[2]);
  if (!pid) {
    std::fprintf(err, "hx-os-tool: no process %s\n", args[2].c_str());
    return 1;
  }
  if (args[1] == "kill") {
    auto killed = DefaultProcessTable().Kill(*pid);
    if (!killed) return Failed(err, killed.error());
  }
  // Reached by both verbs: a successful kill also prints the pid it ended.
  std::fprintf(out, "%d\n", *pid);
  return 0;
}

int RunOsTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Must come first, since the comparisons below read args[0].
  if (args.empty()) return Usage(err);
  if (args[0] == "processes") return Processes(args, out, err);
  if (args[0] == "services") return Services(args, out, err);
  if (args[0] == "registry") return Registry(args, out, err);
  return Usage(err);
}

}  // namespace hx::os::testing
