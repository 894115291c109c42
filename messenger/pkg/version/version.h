// messenger/pkg/version/version.h: the release and build texts of the messenger.
#pragma once

#include <string>

namespace hx::messenger::version {

inline constexpr char kRelease[] = "v0.2.0";
// The release text, a hyphen and the seven-character commit id of the build.
std::string Full();

}  // namespace hx::messenger::version
