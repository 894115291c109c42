#include "os/narrow_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/testing/temp_dir.h"
#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using hx::compat::Utf8Path;
using hx::compat::Utf8String;
using ::hx::testing::IsOkAndHolds;

// The narrow form opens, with the C runtime's narrow fopen, the file the UTF-8 path names: an
// ASCII name, Latin letters whose UTF-8 bytes lie in 0x80-0x9F (in most ANSI code pages), Greek
// and CJK (in few: on Windows these go by the file's short name).
TEST(NarrowPathTest, TheNarrowFormOpensTheFileThePathNames) {
  testing::TempDir tmp("hx-narrow");
  for (const char* name : {"plain.txt", "Prögramme-Ü.txt", "Ωmega-資料.txt", "Büro-資料/in.txt"}) {
    SCOPED_TRACE(name);
    const std::string path = Utf8String(tmp.path()) + "/" + name;
    fs::create_directories(Utf8Path(path).parent_path());
    std::ofstream(Utf8Path(path)) << name;
    auto narrow = NarrowPathFor(path);
    HX_ASSERT_OK(narrow);
    FILE* f = std::fopen(narrow->c_str(), "rb");
    ASSERT_NE(f, nullptr) << *narrow;
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), name) << *narrow;
  }
  EXPECT_THAT(NarrowPathFor("C:/data/plain.txt"), IsOkAndHolds(std::string("C:/data/plain.txt")));
}

#ifdef _WIN32
TEST(NarrowPathTest, AMissingFileWithoutAnAnsiFormIsNotFound) {
  testing::TempDir tmp("hx-narrow");
  EXPECT_THAT(NarrowPathFor(Utf8String(tmp.path()) + "/資料-none.txt"),
              ::hx::testing::ErrorIs(hx::kNotFound));
}
#endif

}  // namespace
}  // namespace hx::os
