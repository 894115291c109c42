// os/testing/test_programs.cpp
#include "os/testing/test_programs.h"

namespace hx::os::testing {

std::string TestProgramPath(std::string_view name) {
  // Only joins the path; whether the program exists is not checked here.
  return std::string(HX_OS_TESTING_PROGRAM_DIR) + "/" + std::string(name);
}

}  // namespace hx::os::testing
