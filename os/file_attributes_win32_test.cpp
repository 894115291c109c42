// The hidden attribute and links on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/file_attributes.h"
#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using ::hx::testing::ErrorIs;

TEST(FileAttributesWin32Test, HiddenIsTheEntrysOwnAttribute) {
  testing::TempDir tmp("hx-attrs");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "plain.txt") << "x";
  std::ofstream(dir / ".dotted") << "x";
  fs::create_directory(dir / "folder");
  auto& attrs = DefaultFileAttributes();
  for (const fs::path& p : {dir / "plain.txt", dir / "folder"}) {
    SCOPED_TRACE(p.string());
    HX_ASSERT_OK(attrs.SetHidden(p.string(), true));
    EXPECT_EQ(attrs.IsHidden(p.string()), true);
    EXPECT_NE(::GetFileAttributesW(p.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    HX_ASSERT_OK(attrs.SetHidden(p.string(), false));
    EXPECT_EQ(attrs.IsHidden(p.string()), false);
  }
  EXPECT_THAT(attrs.IsHidden((dir / "missing").string()), ErrorIs(hx::kNotFound));
  EXPECT_THAT(attrs.SetHidden((dir / "missing").string(), true), ErrorIs(hx::kNotFound));
  EXPECT_THAT(attrs.IsLink((dir / "missing" / "x").string()), ErrorIs(hx::kNotFound));
  HX_SKIP_UNDER_WINE("a name that begins with a dot is hidden");
  EXPECT_EQ(attrs.IsHidden((dir / ".dotted").string()), false);  // a name says nothing here
}

// A link to a file is a link; a link to a folder is walked into like the folder.
TEST(FileAttributesWin32Test, ALinkIsASymbolicLinkThatDoesNotLeadToAFolder) {
  testing::TempDir tmp("hx-attrs");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "file.txt") << "x";
  fs::create_directory(dir / "folder");
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW((dir / "to-file").wstring().c_str(), (dir / "file.txt").wstring().c_str(),
                             kUnprivileged) ||
      !::CreateSymbolicLinkW((dir / "to-folder").wstring().c_str(), (dir / "folder").wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged)) {
    GTEST_SKIP() << "this account may not make symbolic links: error " << ::GetLastError();
  }
  HX_SKIP_UNDER_WINE("GetFileAttributesW of a link made by CreateSymbolicLinkW answers file not found");
  const struct {
    const char* name;
    bool link;
  } kCases[] = {{"file.txt", false}, {"folder", false}, {"to-file", true}, {"to-folder", false}};
  for (const auto& c : kCases) {
    auto link = DefaultFileAttributes().IsLink((dir / c.name).string());
    HX_ASSERT_OK(link);
    EXPECT_EQ(*link, c.link) << c.name;
  }
}

}  // namespace
}  // namespace hx::os
