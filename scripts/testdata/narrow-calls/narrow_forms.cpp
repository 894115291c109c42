// Narrow forms: every line marked NARROW must be reported by the narrow-call check.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "libraries.h"

namespace fs = std::filesystem;

std::filesystem::path Utf8Path(const std::string& utf8);  // as pkg/compat's

std::string Folder();

void Forms(const std::string& dir, const std::string& name, const char* text,
           std::string_view view) {
  fs::path a(name);  // NARROW
  fs::path b = text;  // NARROW
  fs::path c{view};  // NARROW
  fs::path d = Utf8Path(dir) / name;  // NARROW
  fs::path e = Utf8Path(dir);
  fs::path g = e / "logs" / name;  // NARROW
  fs::path h("logs" "-Ü");  // NARROW
  e /= name;  // NARROW
  e += text;  // NARROW
  e.replace_filename(name);  // NARROW
  e = name;  // NARROW
  fs::path f("Prögramme");  // NARROW
  (void)fs::exists(name);  // NARROW
  (void)fs::create_directories(Folder() + "/x");  // NARROW
  for (const auto& entry : fs::directory_iterator(dir)) (void)entry;  // NARROW
  std::string back = e.string();  // NARROW
  std::string generic = e.generic_string();  // NARROW
  std::ifstream in(name);  // NARROW
  std::ofstream out(  // NARROW
      dir +
      "/out.txt");
  std::fstream both;
  both.open(name.c_str(), std::ios::in);  // NARROW
  auto shared = std::make_shared<std::ifstream>(name);  // NARROW
  auto unique = std::make_unique<std::ofstream>(text);  // NARROW
  FILE* f1 = std::fopen(name.c_str(), "rb");  // NARROW
  FILE* f2 = _fsopen(text, "rb", 0x20);  // NARROW
  FILE* f3 = fopen("Prögramme.txt", "rb");  // NARROW
  std::rename("old.txt", name.c_str());  // NARROW
  std::remove(text);  // NARROW
  std::system(("type " + name).c_str());  // NARROW
  FILE* p = _popen(text, "r");  // NARROW
  const char* env = std::getenv("APPDATA");  // NARROW
  ::CreateFileA(text, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);  // NARROW
  ::DeleteFileA("x.txt");  // NARROW
  LibRaw raw;
  raw.open_file(name.c_str());  // NARROW
  TiXmlDocument doc;
  doc.LoadFile(name);  // NARROW
  doc.SaveFile(text);  // NARROW
  YAML::LoadFile(dir + "/config.yaml");  // NARROW
  (void)f1, (void)f2, (void)f3, (void)p, (void)env;
}
