// plugin/testing/actions.h: manifest actions and file contents for the plug-in tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/plugin/manifest.h"

namespace hx::testing {

inline std::shared_ptr<Nelvor::Plugin::ManifestActionData> action(const std::string& when,
                                                                  const std::string& state,
                                                                  const std::string& operation,
                                                                  const std::string& argument) {
  return std::make_shared<Nelvor::Plugin::ManifestActionData>(
      Nelvor::Plugin::ManifestActionData{when, state, operation, argument});
}

// The whole content of a file; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace hx::testing
