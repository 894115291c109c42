// scanner/networker/cmd/app.h: the networker program.
//
//   networker config-ref
//   networker run -i <networkId> -p <path> -t <tenant> -m <maestroId> -c <config> [--host h:p] [-r]
//
// Exit codes: 0 after an orderly end; 1 when the run action returns an error (written to
// standard error after the local date and time, "YYYY/MM/DD HH:MM:SS "); 2 when the configuration
// or the log cannot be set up, or when a fault reaches the top of the run.
#pragma once

#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "scanner/config/cli.h"
#include "scanner/config/config.h"
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::networker::cmd {

// The release and commit texts, set at build time.
using config::VersionText;

// What the run action read from its command line.
struct RunArgs {
  std::string networkId;
  std::string path;
  std::string tenant;
  std::string maestroId;
  std::string host;
  bool reindex = false;
};

// The program: parses the command line, runs the chosen command, returns the exit code.
int Main(int argc, char** argv);

// The run's wiring: builds every component from `cfg` and runs the networker on `outer`.
// Whatever it opened is closed again, in reverse order, before it returns.
hx::Status Run(const hx::Context& outer, const config::Config& cfg, const RunArgs& args);

// The item store and the lookup store chosen by cfg.Store: "disk" (a fresh on-disk store under
// <disk_db_dir>/<tenant>/<networkId>/kv or /lookup; the tenant and the network id are checked
// before anything is deleted), "memory", otherwise the error "unknown store <value>".
hx::Result<std::shared_ptr<store::KeyValueDb>> MakeKeyValueDB(const config::Config& cfg,
                                                              const std::string& tenant,
                                                              const std::string& networkId);
hx::Result<std::shared_ptr<store::KeyValueDb>> MakeLookupDB(const config::Config& cfg,
                                                            const std::string& tenant,
                                                            const std::string& networkId);

// "YYYY/MM/DD HH:MM:SS <text>" in local time, as the program writes errors to standard error.
using config::StampedLine;

}  // namespace hx::scanner::networker::cmd
