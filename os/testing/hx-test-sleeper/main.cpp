// hx-test-sleeper: the stand-in that tests copy under the image names they look for.
#include "os/testing/hx-test-sleeper/sleeper.h"

int main(int argc, char** argv) { return hx::os::testing::RunSleeper(argc, argv); }
