#include "setup/cmd/cli/cli.h"

#ifdef _WIN32
#include "os/win32_util.h"

// Entered with the UTF-16 command line, so that a -config path may hold any character.
int wmain(int argc, wchar_t** argv) {
  const hx::os::win32::Utf8Arguments args(argc, argv);
  return hx::setup::cli::RunCli(std::vector<std::string>(args.Args().begin() + 1, args.Args().end()));
}
#else
int main(int argc, char** argv) {
  return hx::setup::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
