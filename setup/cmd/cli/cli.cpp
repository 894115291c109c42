/*
 * Turns a command line such as "stop async" into one call of a service's action and an exit code.
 * The configuration is loaded first, because the modules are made from it and the sub-commands are
 * made from the actions those modules offer. The parser then fills one argument list per action
 * key, and the first sub-command found parsed decides what runs. The module context built with the
 * tree is handed on to the action, so help text and execution see the same services.
 */
#include "setup/cmd/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "pkg/quote/quote.h"
#include "setup/pkg/core/columns.h"
#include "setup/pkg/core/config.h"
#include "setup/pkg/core/console.h"
#include "setup/pkg/core/engine.h"
#include "setup/pkg/core/system.h"
#include "setup/pkg/core/version.h"
#include "setup/pkg/modules/async/async.h"

namespace hx::setup::cli {
namespace {

constexpr char kName[] = "hx-setup-cli";
constexpr char kShort[] = "HX Setup Helper - install and configure services across your environment";
constexpr char kExplorerNote[] =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

// Goes through unsigned char because tolower is undefined for negative values, which a plain char
// holding a non-ASCII byte can have.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// One action key merged over all services that offer it; the services are lower-cased labels, the
// same text a user may type as the argument.
struct actionMeta {
  std::string id;
  std::string label;
  std::vector<std::string> services;
};

std::string serviceName(const Service& service) { return Lower(service.Label()); }

// The result comes back through the parameter, so the caller must test it before it asks the
// engine for descriptors.
void registerModules(Engine& engine, hx::Status& result) {
  result = engine.Register(async::Async());
}

// What the tree is built from: the loaded modules and the actions they offer.
struct RootCmd {
  // Owns the modules, so it has to live until the chosen action has returned.
  std::unique_ptr<Context> context;
  std::map<std::string, actionMeta> actions;  // by action key, ascending
};

hx::Result<RootCmd> newRootCmd(const std::vector<std::string>& args) {
  // The path is picked out of the raw arguments here, since the parser cannot exist before the
  // actions are known, and they depend on the configuration. An empty result means no flag was
  // given and selects the default path.
  std::string path = ConfigFlag(args);
  if (path.empty()) path = DefaultConfigPath(*System().system);
  auto config = LoadConfig(path);
  if (!config) return std::unexpected(config.error());
  Engine engine = NewEngine();
  hx::Status registered;
  registerModules(engine, registered);
  if (!registered) return std::unexpected(registered.error());
  RootCmd root;
  root.context = std::make_unique<Context>(engine.Descriptors(), std::move(*config));
  auto services = root.context->Modules<Service>();
  if (!services) return std::unexpected(services.error());
  for (Service* service : *services) {
    for (const auto& [key, action] : service->Actions()) {
      // The first service that offers a key sets its label; later ones find the entry present and
      // only add their name. With the async module alone, "stop" ends up with the label "Stop
      // Service" and the services {"async"}.
      auto [it, fresh] = root.actions.try_emplace(key, actionMeta{key, action.Label, {}});
      it->second.services.push_back(serviceName(*service));
    }
  }
  // Sorted so that the help text does not depend on the order in which modules are registered.
  for (auto& [key, meta] : root.actions) std::sort(meta.services.begin(), meta.services.end());
  return root;
}

std::string UseLine(const std::string& key) { return key + " <service>"; }

void noServiceProvided(std::FILE* out, const actionMeta& meta) {
  std::string text = std::string(kShort) + "\n";
  text += "Version: " + Version() + "\n\n";
  text += "Usage:\n\t" + std::string(kName) + " " + UseLine(meta.id) + "\n\n";
  text += "Available Services:\n";
  for (const auto& service : meta.services) text += "\t" + service + "\n";
  text += "\n" + std::string(kName) + " " + UseLine(meta.id) + " [flags]\n";
  // The tabs are turned into columns only now, over the whole text: the line "\tasync" comes out
  // as "  async".
  std::fputs(AlignColumns(text).c_str(), out);
}

// Checks in a fixed order: elevation, then the service, then the action. An unelevated user
// therefore gets the elevation error even for a service that does not exist.
hx::Status runAction(const std::string& key, const std::string& argument, Context& context) {
  if (!IsElevatedContext()) {
    RequireElevatedUser();
    return hx::Fail(hx::kPermissionDenied,
                    "this command requires an elevated (Administrator) terminal");
  }
  auto services = context.Modules<Service>();
  if (!services) return std::unexpected(services.error());
  std::map<std::string, Service*> table;
  std::vector<std::string> names;
  for (Service* service : *services) {
    // Both keys are lower-cased and point to the same service, so "ASYNC" and "Async-Service" find
    // the one module. The error text lists the labels only.
    table[serviceName(*service)] = service;
    table[Lower(service->Descriptor().ID)] = service;
    names.push_back(serviceName(*service));
  }
  std::sort(names.begin(), names.end());
  auto found = table.find(Lower(argument));
  if (found == table.end())
    return hx::Fail(hx::kNotFound,
                    "unknown service " + hx::Quote(argument) + "; available: " + JoinComma(names));
  auto actions = found->second->Actions();
  auto action = actions.find(key);
  // A sub-command exists as soon as one service offers its key, so the chosen service may still
  // lack it. An entry with an empty function counts as lacking too, which keeps the call below
  // from throwing bad_function_call.
  if (action == actions.end() || !action->second.ExecFunc) {
    std::vector<std::string> keys;
    for (const auto& [k, a] : actions) keys.push_back(k);
    return hx::Fail(hx::kInvalidArgument, "service " + hx::Quote(serviceName(*found->second)) +
                                              " does not support action " + hx::Quote(key) +
                                              "; available: " + JoinComma(keys));
  }
  return action->second.ExecFunc();
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliOptions& options) {
  const ConsoleSetup console = SetupConsole();
  auto root = newRootCmd(args);
  if (!root) {
    std::fprintf(options.err, "%s\n", root.error().message().c_str());
    return 1;
  }
  // Tested after the tree is built, so a configuration error is reported first and without the
  // wait. The pause keeps the window readable, because a console owned by this program closes with
  // it.
  if (OwnsConsole()) {
    std::fputs(kExplorerNote, options.err);
    std::fflush(options.err);
    std::this_thread::sleep_for(options.explorer_wait);
    return 1;
  }

  CLI::App app(kShort, kName);
  app.set_version_flag("-v,--version", Version());
  // Not read again after parsing, as the path was already taken by ConfigFlag; the option is
  // declared so that the parser accepts it and the help lists it.
  std::string config;
  bool silent = false;
  app.add_option("-c,--config", config,
                 "path to config file (default: config.yaml next to the executable)");
  app.add_flag("-s,--silent", silent,
               "suppress informational output (errors are still printed to stderr)");
  // No sub-command is allowed and leads to the root help at the end; two in one call are a parse
  // error.
  app.require_subcommand(0, 1);
  // The parser keeps references to these lists. Map nodes do not move when further keys are
  // inserted, so the references stay valid while the loop adds sub-commands.
  std::map<std::string, std::vector<std::string>> arguments;
  std::map<std::string, CLI::App*> subs;
  for (const auto& [key, meta] : root->actions) {
    CLI::App* sub =
        app.add_subcommand(key, meta.label + " (available: " + JoinComma(meta.services) + ")");
    // Lets the root's flags stand behind the sub-command, as in "start async -s".
    sub->fallthrough();
    sub->add_option("service", arguments[key], "the service (" + JoinComma(meta.services) + ")");
    subs[key] = sub;
  }
  std::vector<std::string> help_topic;
  CLI::App* help = app.add_subcommand("help", "Help about any command");
  help->add_option("command", help_topic, "the command to explain");

  // The root's own help, also after a sub-command was chosen.
  auto root_help = [&app] {
    return app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal);
  };
  // CLI11 takes a vector in reverse order and reads it from the back, so {"stop", "async"} is
  // passed as {"async", "stop"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
    // it or both would end as errors with code 1.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), options.out);  // the chosen sub-command's, else the root's
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::fprintf(options.out, "%s\n", Version().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(options.err, "Error: %s\n", e.what());
    return 1;
  }
  if (help->parsed()) {
    // An unknown topic gets the root help and exit code 0, the same as no topic.
    auto topic = help_topic.empty() ? subs.end() : subs.find(help_topic.front());
    std::fputs(topic == subs.end() ? root_help().c_str() : topic->second->help().c_str(),
               options.out);
    return 0;
  }
  for (const auto& [key, sub] : subs) {
    if (!sub->parsed()) continue;
    SetSilent(silent);
    const auto& given = arguments[key];
    // Answered before runAction, so listing the services needs no elevation.
    if (given.empty()) {
      noServiceProvided(options.out, root->actions.at(key));
      return 0;
    }
    if (auto ok = runAction(key, given.front(), *root->context); !ok) {
      // The action's buffered output is pushed out first, so that the error appears after it when
      // both streams go to the same place.
      std::fflush(stdout);
      std::fprintf(options.err, "Error: %s\n", ok.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::fputs(root_help().c_str(), options.out);
  return 0;
}

}  // namespace hx::setup::cli
