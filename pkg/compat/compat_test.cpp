#include "pkg/compat/compat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace hx::compat {
namespace {

namespace fs = std::filesystem;

// Names with letters whose UTF-8 bytes lie in 0x80-0x9F (Ä Ö Ü ß: C3 84, C3 96, C3 9C, C3 9F),
// Greek and CJK; each with its UTF-16 spelling, written apart so that a conversion that goes
// through the ANSI code page, or reads each byte as one character, cannot pass.
struct Name {
  const char* utf8;
  const wchar_t* wide;
};
const Name kNames[] = {
    {"Prögramme", L"Pr\u00f6gramme"},
    {"Härbex-ÄÖÜß", L"H\u00e4rbex-\u00c4\u00d6\u00dc\u00df"},
    {"Ωmega-資料", L"\u03a9mega-\u8cc7\u6599"},
    {"Büro-資料 mit Leerzeichen", L"B\u00fcro-\u8cc7\u6599 mit Leerzeichen"},
    {"plain.txt", L"plain.txt"},
};

// The name as the file system holds it: UTF-16 on Windows, the UTF-8 bytes on POSIX.
fs::path::string_type Native(const Name& n) {
#ifdef _WIN32
  return n.wide;
#else
  return n.utf8;
#endif
}

class CompatPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("hx-compat-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
    root_utf8_ = Utf8String(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The names in `dir` as the file system holds them.
  static std::set<fs::path::string_type> Listing(const fs::path& dir) {
    std::set<fs::path::string_type> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.insert(entry.path().filename().native());
    return names;
  }
  fs::path root_;
  std::string root_utf8_;
};

TEST(CompatTest, PathRoundTripsUtf8) {
  for (const auto& n : kNames) {
    const std::string text = std::string("C:/") + n.utf8 + "/" + n.utf8;
    EXPECT_EQ(Utf8String(Utf8Path(text)), text);
    EXPECT_EQ(Utf8Path(n.utf8).native(), Native(n)) << n.utf8;
    EXPECT_EQ(Utf8String(fs::path(Native(n))), n.utf8);
  }
  EXPECT_EQ(Utf8String(Utf8Path("")), "");
}

// Each call made on a folder and a file of every name leaves exactly that name on disk, and the
// next call finds what the one before made.
TEST_F(CompatPathTest, FileCallsUseTheRealName) {
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.utf8);
    const std::string dir = root_utf8_ + "/" + n.utf8;
    ASSERT_EQ(MakeDir(dir, 0700), 0) << std::strerror(errno);
    EXPECT_EQ(MakeDir(dir, 0700), -1);
    EXPECT_EQ(errno, EEXIST);

    const std::string file = dir + "/" + n.utf8;
    std::FILE* out = OpenStream(file, "wb");
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    ASSERT_GE(std::fputs("12345", out), 0);
    std::fclose(out);

    FileStat st{};
    ASSERT_EQ(StatPath(file, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(StatPath(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    int fd = OpenFile(file, O_RDONLY | kOpenPrivate);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[8] = {};
#ifdef _WIN32
    EXPECT_EQ(::_read(fd, buf, sizeof buf), 5);
    ::_close(fd);
#else
    EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
    ::close(fd);
#endif
    EXPECT_STREQ(buf, "12345");

    std::ifstream in(Utf8Path(file));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "12345");
    in.close();

    EXPECT_EQ(Listing(Utf8Path(dir)), std::set<fs::path::string_type>{Native(n)});

    const std::string moved = dir + "/moved-" + n.utf8;
    ASSERT_EQ(RenamePath(file, moved), 0) << std::strerror(errno);
    EXPECT_EQ(StatPath(file, &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(RemovePath(moved), 0) << std::strerror(errno);
    EXPECT_TRUE(Listing(Utf8Path(dir)).empty());
    EXPECT_EQ(RemovePath(moved), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  std::set<fs::path::string_type> want;
  for (const auto& n : kNames) want.insert(Native(n));
  EXPECT_EQ(Listing(root_), want);
}

TEST_F(CompatPathTest, MissingPathsFailWithENOENT) {
  const std::string missing = root_utf8_ + "/Härbex-fehlt/Ωmega";
  FileStat st{};
  EXPECT_EQ(StatPath(missing, &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenStream(missing, "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_LT(OpenFile(missing, O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(MakeDir(missing, 0700), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CompatTest, GetEnvReadsUtf8) {
  const std::string name = "HX_COMPAT_TEST_" + std::to_string(std::random_device{}());
  EXPECT_EQ(GetEnv(name), std::nullopt);
  for (const auto& n : kNames) {
#ifdef _WIN32
    const std::wstring wide_name(name.begin(), name.end());
    ASSERT_EQ(::_wputenv_s(wide_name.c_str(), n.wide), 0);
#else
    ASSERT_EQ(::setenv(name.c_str(), n.utf8, 1), 0);
#endif
    EXPECT_EQ(GetEnv(name), std::optional<std::string>(n.utf8));
  }
}

}  // namespace
}  // namespace hx::compat
