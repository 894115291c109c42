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
  std::error_code ec;
  fs::create_symlink(dir / "file.txt", dir / "to-file", ec);
  if (!ec) fs::create_directory_symlink(dir / "folder", dir / "to-folder", ec);
  if (ec) GTEST_SKIP() << "this account may not make symbolic links: " << ec.message();
  auto& attrs = DefaultFileAttributes();
  EXPECT_EQ(attrs.IsLink((dir / "file.txt").string()), false);
  EXPECT_EQ(attrs.IsLink((dir / "folder").string()), false);
  EXPECT_EQ(attrs.IsLink((dir / "to-file").string()), true);
  EXPECT_EQ(attrs.IsLink((dir / "to-folder").string()), false);
}

}  // namespace
}  // namespace hx::os
