#include "scanner/config/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "scanner/config/config.h"

#ifndef HX_RELEASE
#define HX_RELEASE "v0.2.0"
#endif
#ifndef HX_COMMIT
#define HX_COMMIT "unknown"
#endif

namespace hx::scanner::config {

std::string ReleaseText() { return HX_RELEASE; }

std::string VersionText() { return std::string(HX_RELEASE) + "-" + HX_COMMIT; }


std::optional<int> HandleCommandLine(CLI::App& app, const CLI::App& configRef,
                                     const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes the last first
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    err << StampedLine(e.what()) << std::endl;
    return 1;
  }
  if (configRef.parsed()) {
    auto text = Reference();
    if (!text) {
      err << StampedLine(text.error().message()) << std::endl;
      return 1;
    }
    out << *text << std::endl;
    return 0;
  }
  if (app.get_subcommands().empty()) {
    out << app.help();
    return 0;
  }
  return std::nullopt;
}

std::optional<int> HandleCommandLine(CLI::App& app, const CLI::App& configRef,
                                     const std::vector<std::string>& args) {
  return HandleCommandLine(app, configRef, args, std::cout, std::cerr);
}

}  // namespace hx::scanner::config
