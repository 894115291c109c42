// misc/temp_dir_test_util.h: a scratch folder that is also the working directory for one test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/compat/compat.h"

namespace Nelvor::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("hx_platform_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& leaf, const std::string& text) const {
    std::filesystem::create_directories((dir_ / hx::compat::Utf8Path(leaf)).parent_path());
    std::ofstream(dir_ / hx::compat::Utf8Path(leaf)) << text;
  }
  std::string read(const std::string& leaf) const {
    std::ifstream in(dir_ / hx::compat::Utf8Path(leaf));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

inline std::string rowDocument(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<variantrow>" + entries + "</variantrow>\n";
}

inline std::string entry(const std::string& name, const std::string& type, const std::string& value) {
  return "<rowentry><name>" + name + "</name><type>" + type + "</type><value>" + value + "</value></rowentry>";
}

}  // namespace Nelvor::testing
