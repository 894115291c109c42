#include "os/drive_type.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/testing/fake_drive_type.h"

namespace hx::os {
namespace {

#ifndef _WIN32
TEST(DriveTypeTest, LocalFoldersAreFixed) {
  EXPECT_TRUE(DefaultDriveType().IsFixed("/"));
  EXPECT_TRUE(DefaultDriveType().IsFixed(std::filesystem::temp_directory_path().string()));
  EXPECT_TRUE(DefaultDriveType().IsFixed("/proc/self"));
  EXPECT_TRUE(DefaultDriveType().IsFixed("/no/such/folder"));
}
#endif

TEST(DriveTypeTest, NetworkFileSystemsAreNotFixed) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "9p", "ceph"}) {
    EXPECT_TRUE(IsNetworkFileSystem(type)) << type;
  }
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "vfat", "fuse", ""}) {
    EXPECT_FALSE(IsNetworkFileSystem(type)) << type;
  }
}

TEST(DriveTypeTest, FakeMarksFoldersAsNetworkDrives) {
  testing::FakeDriveType fake;
  fake.MarkNetwork("/mnt/share");
  EXPECT_FALSE(fake.IsFixed("/mnt/share"));
  EXPECT_FALSE(fake.IsFixed("/mnt/share/sub"));
  EXPECT_TRUE(fake.IsFixed("/mnt/shared"));
  EXPECT_EQ(fake.Asked().size(), 3u);
}

}  // namespace
}  // namespace hx::os
