#include "setup/cmd/cli/cli.h"

int main(int argc, char** argv) {
  return hx::setup::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc));
}
