/*
 * Hands the arguments after the program name to RunOsTool with the standard streams and exits with
 * its result.
 */
#include "os/testing/hx-os-tool/os_tool.h"

int main(int argc, char** argv) {
  return hx::os::testing::RunOsTool(std::vector<std::string>(argv + 1, argv + argc), stdout,
                                    stderr);
}
