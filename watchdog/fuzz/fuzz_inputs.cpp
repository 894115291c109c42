#include "watchdog/fuzz/fuzz_inputs.h"

#include "pkg/fuzzing/input_file.h"
#include "watchdog/watchdog_settings.h"

namespace Harbex::fuzz {

void Settings(const std::uint8_t* data, std::size_t size) {
  (void)readWatchdogSettings(hx::fuzz::WriteInputFile("watchdog_settings", ".ini", data, size));
}

}  // namespace Harbex::fuzz
