// os/testing/test_programs.h: where the test-only programs of this folder are built.
//
// Each sub-folder of os/testing with a main.cpp is a program named after the folder
// (hx-test-sleeper, hx-os-tool); a test that links hx_os_testing has them built and finds them
// here. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace hx::os::testing {

// The absolute path of the built test program `name`.
std::string TestProgramPath(std::string_view name);

}  // namespace hx::os::testing
