/*
 * Runs the cycle of picking a service, picking an action, confirming and running it. The
 * configuration is loaded and the modules are made before the first page, so a failure there ends
 * the run with no question asked. Pages go out through the FormRunner and come back as choice
 * values, which the loop compares with its constants or looks up among the modules. An error from
 * a form or an action leaves the loop at once, and the value 0 means that the user chose to leave.
 */
#include "setup/cmd/tui/tui.h"

#include <map>
#include <thread>

#include "setup/pkg/core/config.h"
#include "setup/pkg/core/console.h"
#include "setup/pkg/core/engine.h"
#include "setup/pkg/core/go_flags.h"
#include "setup/pkg/core/system.h"
#include "setup/pkg/core/version.h"
#include "setup/pkg/modules/async/async.h"

namespace hx::setup::tui {
namespace {

constexpr char kExit[] = "exit";
constexpr char kYes[] = "yes";
constexpr char kNo[] = "no";
constexpr auto kLeavePause = std::chrono::milliseconds(200);

Page Header() {
  Page page;
  page.title = "\nHX Setup Helper - v" + Version();
  page.description =
      "Install and configure services across your environment.\n"
      "Use arrow keys to navigate, enter to select.";
  return page;
}

Page Question(std::string question, std::vector<Choice> choices, std::string preset) {
  Page page = Header();
  page.question = std::move(question);
  page.choices = std::move(choices);
  page.preset = std::move(preset);
  return page;
}

void Pause(const TuiIo& io) {
  // An empty io.pause means a real sleep; a caller that sets it decides what the pause does.
  if (io.pause) {
    io.pause(kLeavePause);
  } else {
    std::this_thread::sleep_for(kLeavePause);
  }
}

}  // namespace

void clearScreen(std::FILE* out) {
  // The cursor is homed last because the two erase sequences leave it where it was.
  std::fputs("\x1b[2J\x1b[3J\x1b[H", out);
  std::fflush(out);
}

void waitForInput(const std::string& prompt, std::FILE* out, std::FILE* in) {
  // Keys typed while an action ran are dropped first, or an early Enter would answer the prompt
  // before it is read.
  FlushStdin();
  std::fprintf(out, "\n%s", prompt.c_str());
  std::fflush(out);
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
  }
}

hx::Result<int> runInteractive(const std::string& config_path, FormRunner& forms,
                               const TuiIo& io) {
  auto config = LoadConfig(config_path);
  if (!config) return std::unexpected(config.error());
  Engine engine = NewEngine();
  if (auto ok = engine.Register(async::Async()); !ok) return std::unexpected(ok.error());
  Context context(engine.Descriptors(), std::move(*config));
  auto modules = context.Modules<Service>();
  if (!modules) return std::unexpected(modules.error());
  std::map<std::string, Service*> services;  // by module ID, ascending
  for (Service* s : *modules) services[s->Descriptor().ID] = s;

  while (true) {
    clearScreen(io.out);
    std::string service, command;
    bool confirmed = false;

    std::vector<Choice> service_choices;
    for (const auto& [id, s] : services) service_choices.push_back({s->Label(), id});
    // Module IDs and kExit share one set of values, so no module may have the ID "exit".
    service_choices.push_back({"Exit", kExit});
    // service is declared anew in each cycle and still empty here, so the page has no preset.
    auto chosen = forms.Ask(Question("Choose the service", service_choices, service));
    if (!chosen) return std::unexpected(chosen.error());
    service = *chosen;

    if (service == kExit) {
      auto answer = forms.Ask(Question("\nAre you sure you want to exit?",
                                       {{"Yes", kYes}, {"No", kNo}}, kNo));
      if (!answer) return std::unexpected(answer.error());
      confirmed = *answer == kYes;
      if (confirmed) {
        Pause(io);
        return 0;
      }
      continue;
    }

    // at() throws for a value that is not a module ID, so a FormRunner must return one of the
    // offered values.
    Service* module = services.at(service);
    // Must live until ExecFunc has run, because action points into it.
    auto actions = module->Actions();
    std::vector<Choice> command_choices;
    for (const auto& [key, action] : actions) command_choices.push_back({action.Key, action.Value});
    auto picked = forms.Ask(Question("Select a command", command_choices, command));
    if (!picked) return std::unexpected(picked.error());
    command = *picked;
    const ActionOption* action = nullptr;
    for (const auto& [key, a] : actions)
      if (a.Value == command) action = &a;
    // An answer that matches no action starts a new cycle.
    if (action == nullptr) continue;

    auto proceed = forms.Ask(Question("\n[" + module->Label() + " > " + action->Label + "]: Proceed?",
                                      {{"Yes, run it", kYes}, {"No, start again", kNo}}, kNo));
    if (!proceed) return std::unexpected(proceed.error());
    confirmed = *proceed == kYes;
    if (!confirmed) continue;

    if (auto ok = action->ExecFunc(); !ok) return std::unexpected(ok.error());
    // Flushed before the prompt, which goes to io.out, so that the action's buffered output
    // appears first.
    std::fflush(stdout);
    waitForInput("Press any key to continue...", io.out, io.in);

    clearScreen(io.out);
    std::fputs("\n\n", io.out);
    std::fflush(io.out);
    auto again = forms.Ask(Question("Do you want to perform another action?",
                                    {{"Yes", kYes}, {"No, exit", kNo}}, kNo));
    if (!again) return std::unexpected(again.error());
    if (*again != kYes) {
      Pause(io);
      return 0;
    }
  }
}

}  // namespace hx::setup::tui
