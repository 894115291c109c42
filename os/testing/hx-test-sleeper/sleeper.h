// os/testing/hx-test-sleeper/sleeper.h: the body of hx-test-sleeper (see os/testing/sleeper.h
// for what it does and how tests drive it).
#pragma once

namespace hx::os::testing {

int RunSleeper(int argc, char** argv);

}  // namespace hx::os::testing
