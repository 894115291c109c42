// Sound forms: the narrow-call check reports none of these.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "libraries.h"

namespace fs = std::filesystem;

namespace hx::compat {  // as pkg/compat's
// Only declared here, which is enough for the calls below to resolve to a UTF-8 converter instead
// of a narrow library call.
std::filesystem::path Utf8Path(const std::string& utf8);
std::string Utf8String(const std::filesystem::path& path);
FILE* OpenFile(const std::string& utf8, const char* mode);
}  // namespace hx::compat
using hx::compat::OpenFile;
using hx::compat::Utf8Path;
using hx::compat::Utf8String;

// A call through an object resolves to this member and not to the C library's remove, so a check
// that went by the bare name would report it by mistake.
struct Remover {
  bool remove(const std::string& key);  // a member named as a C call
};

void Forms(const std::wstring& wide, const std::string& name, const fs::path& base) {
  fs::path a(wide);
  fs::path b = wide + L"\\x";
  fs::path c(L"C:\\data");
  // The path constructor reads char8_t text as UTF-8, so the umlaut does not depend on the active
  // code page as it does in a plain literal.
  fs::path d(u8"Prögramme");
  fs::path e = Utf8Path(name);
  fs::path f = base / "config.yaml";
  fs::path g = base / wide;
  // Plain narrow literal, but made of ASCII letters alone, unlike the marked "-Ü" literal in
  // narrow_forms.cpp.
  fs::path h("logs");
  fs::path k = base / "logs" / "today";
  f /= L"more";
  f.replace_extension(".bak");
  (void)fs::exists(base / "x");
  (void)fs::exists(e);
  for (const auto& entry : fs::directory_iterator(base)) (void)entry.path();
  std::string back = Utf8String(e);
  std::wstring native = e.wstring();
  std::ifstream in(e);
  std::ofstream out(base / "out.txt");
  std::ifstream fixed("settings.ini");
  std::fstream both;
  both.open(e, std::ios::in);
  auto shared = std::make_shared<std::ifstream>(e);
  // Same make_shared call as the line above, but the object made is a string, so no file is opened
  // by that name.
  auto text = std::make_shared<std::string>(name);
  FILE* f1 = _wfopen(wide.c_str(), L"rb");
  FILE* f2 = OpenFile(name, "rb");
  FILE* f3 = std::fopen("NUL", "rb");
  ::CreateFileW(wide.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Remover r;
  r.remove(name);
  LibRaw raw;
  raw.open_file(wide.c_str());
  TiXmlDocument doc;
  // Picks the FILE* overload: the file was already opened from a wide name, so no name is
  // converted here.
  doc.LoadFile(f1);
  rocksdb::DB* db = nullptr;
  rocksdb::DB::Open(rocksdb::Options{}, name, &db);  // sound: the recipe's switch is on
  (void)f2, (void)f3, (void)g, (void)h, (void)k, (void)a, (void)b, (void)c, (void)d;
}
