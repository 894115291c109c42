#include "os/file_attributes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/dir_listing.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

class FileAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "folder");
    fs::create_directory(dir_ / ".hidden-folder");
    std::ofstream(dir_ / "file.txt") << "x";
    std::ofstream(dir_ / ".profile") << "x";
    fs::create_symlink(dir_ / "file.txt", dir_ / "to-file");
    fs::create_directory_symlink(dir_ / "folder", dir_ / "to-folder");
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    fs::create_symlink(dir_ / "to-folder", dir_ / "to-link-to-folder");
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  hx::os::testing::TempDir temp_{"hx-attr"};
  fs::path dir_ = temp_.path();
};

TEST_F(FileAttributesTest, HiddenIsANameThatBeginsWithADot) {
  auto& attrs = DefaultFileAttributes();
  const struct {
    std::string path;
    bool hidden;
  } kCases[] = {
      {P("file.txt"), false},       {P(".profile"), true},   {P(".hidden-folder"), true},
      {P(".hidden-folder/"), true}, {P("folder"), false},    {P("folder/."), false},
      {P("folder/.."), false},      {P("to-folder"), false},
  };
  for (const auto& c : kCases) {
    auto hidden = attrs.IsHidden(c.path);
    ASSERT_TRUE(hidden.has_value()) << c.path;
    EXPECT_EQ(*hidden, c.hidden) << c.path;
  }
  EXPECT_THAT(attrs.IsHidden(P("absent")), hx::testing::ErrorIs(hx::kNotFound));
}

TEST_F(FileAttributesTest, SettingHiddenReportsSuccessAndChangesNothing) {
  auto& attrs = DefaultFileAttributes();
  HX_ASSERT_OK(attrs.SetHidden(P("file.txt"), true));
  HX_ASSERT_OK(attrs.SetHidden(P(".profile"), false));
  EXPECT_EQ(attrs.IsHidden(P("file.txt")), false);
  EXPECT_EQ(attrs.IsHidden(P(".profile")), true);
  EXPECT_TRUE(fs::exists(P("file.txt")));
}

TEST_F(FileAttributesTest, ALinkIsASymbolicLinkThatDoesNotLeadToAFolder) {
  auto& attrs = DefaultFileAttributes();
  const struct {
    std::string path;
    bool link;
  } kCases[] = {
      {P("file.txt"), false},   {P("folder"), false},    {P("to-file"), true},
      {P("dangling"), true},    {P("to-folder"), false}, {P("to-link-to-folder"), false},
      {P("to-folder/"), false},
  };
  for (const auto& c : kCases) {
    auto link = attrs.IsLink(c.path);
    ASSERT_TRUE(link.has_value()) << c.path;
    EXPECT_EQ(*link, c.link) << c.path;
  }
  EXPECT_THAT(attrs.IsLink(P("absent/x")), hx::testing::ErrorIs(hx::kNotFound));
}

TEST_F(FileAttributesTest, TheListingTellsTheSameHiddenAttribute) {
  auto reader = DefaultDirListing().Open(dir_.string());
  HX_ASSERT_OK(reader);
  int hidden = 0;
  for (auto chunk = (*reader)->Read(100); chunk && !chunk->empty(); chunk = (*reader)->Read(100)) {
    for (const auto& e : *chunk) {
      HX_ASSERT_OK(e.info);
      auto attribute = DefaultFileAttributes().IsHidden(P(e.name));
      HX_ASSERT_OK(attribute);
      EXPECT_EQ(e.info->is_hidden, *attribute) << e.name;
      hidden += e.info->is_hidden ? 1 : 0;
    }
  }
  EXPECT_EQ(hidden, 2);  // .profile and .hidden-folder
  auto info = DefaultDirListing().Stat(P(".profile"));
  HX_ASSERT_OK(info);
  EXPECT_TRUE(info->is_hidden);
  info = DefaultDirListing().Stat(P("file.txt"));
  HX_ASSERT_OK(info);
  EXPECT_FALSE(info->is_hidden);
}

}  // namespace
}  // namespace hx::os
