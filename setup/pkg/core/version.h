// setup/pkg/core/version.h: the setup tools' version text.
#pragma once

#include <string>

namespace hx::setup {

// "0.0.1-" and the build's short source revision (seven hexadecimal digits).
std::string Version();

}  // namespace hx::setup
