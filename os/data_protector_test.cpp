/*
 * Exercises the protector that NewDataProtector returns, on real folders under the system's
 * temporary directory. The fixture gives each test a fresh root, and protectors are built on
 * subfolders of it: the key lives in the folder, so protectors of one folder open each other's
 * blobs and those of another folder do not. The tests follow the key from its creation on the
 * first Protect, through damaged blobs and unfit key files, to threads racing to make it.
 */
#include "os/data_protector.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace hx::os {
namespace {

namespace fs = std::filesystem;

class DataProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hx_protect_XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so pattern must be a writable buffer and
    // names the folder afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call builds a new object, so whatever two protectors share passes through the key file.
  // The default folder is nested and absent at first.
  std::unique_ptr<DataProtector> protector(const std::string& sub = "keys/machine") {
    return NewDataProtector({(root_ / sub).string()});
  }

  fs::path root_;
};

TEST_F(DataProtectorTest, RoundTripsSecretsAndHidesThem) {
  auto p = protector();
  // The explicit length 3 keeps the NUL inside the secret; without it the string would end at "a".
  for (std::string secret : {std::string(), std::string("0123456789abcdef0123456789abcdef01234567"),
                             std::string("a\0b", 3)}) {
    auto blob = p->Protect(secret);
    ASSERT_TRUE(blob) << blob.error().what();
    // find of an empty string returns 0, never npos, so the check would fail for the empty secret.
    if (!secret.empty()) {
      EXPECT_EQ(blob->find(secret), std::string::npos);
    }
    auto back = p->Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, secret);
  }
  // Two protections of one secret differ (fresh nonce) and both open.
  auto a = p->Protect("same");
  auto b = p->Protect("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Another protector of the same folder reads the same key.
  auto again = protector()->Unprotect(*a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "same");
}

TEST_F(DataProtectorTest, KeyIsMadeOnFirstUsePrivateToItsOwner) {
  auto p = protector();
  fs::path folder = root_ / "keys/machine";
  EXPECT_FALSE(fs::exists(folder));
  auto none = p->Unprotect(std::string("HXDP\x01", 5) + std::string(40, 'x'));
  ASSERT_FALSE(none);
  EXPECT_TRUE(hx::is(none.error(), hx::kNotFound));
  EXPECT_FALSE(fs::exists(folder)) << "reading makes no key";

  ASSERT_TRUE(p->Protect("x"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the key file is left in the folder (no temporary).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(DataProtectorTest, RefusesChangedShortForeignAndUnmarkedBlobs) {
  auto p = protector();
  auto blob = p->Protect("secret key text");
  ASSERT_TRUE(blob);
  std::vector<std::string> bad;
  // Flips the lowest bit of one byte per blob, at offsets 0, 3, 6 and so on.
  for (std::size_t i = 0; i < blob->size(); i += 3) {
    std::string changed = *blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    bad.push_back(changed);
  }
  bad.push_back(blob->substr(0, blob->size() - 1));
  bad.push_back(std::string());
  bad.push_back("c2VjcmV0IGtleSB0ZXh0");  // a plain Base64 text
  auto foreign = protector("other")->Protect("secret key text");
  ASSERT_TRUE(foreign);
  bad.push_back(*foreign);
  for (const std::string& b : bad) {
    auto back = p->Unprotect(b);
    ASSERT_FALSE(back);
    EXPECT_TRUE(hx::is(back.error(), hx::kCorrupt)) << back.error().what();
  }
}

TEST_F(DataProtectorTest, RefusesAKeyFileOthersCanReadOrOfWrongSize) {
  fs::path folder = root_ / "k";
  fs::create_directories(folder);
  {
    // The inner block closes the stream, so all 32 bytes are on disk before Protect reads them.
    std::ofstream out(folder / "machine.key", std::ios::binary);
    out << std::string(32, 'k');
  }
  ::chmod((folder / "machine.key").c_str(), 0644);
  auto open = NewDataProtector({folder.string()})->Protect("x");
  ASSERT_FALSE(open);
  EXPECT_TRUE(hx::is(open.error(), hx::kPermissionDenied));

  ::chmod((folder / "machine.key").c_str(), 0600);
  // The mode is back at 0600, so the size is the only reason left to refuse.
  fs::resize_file(folder / "machine.key", 16);
  auto shortKey = NewDataProtector({folder.string()})->Protect("x");
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(hx::is(shortKey.error(), hx::kCorrupt));
  EXPECT_EQ(fs::file_size(folder / "machine.key"), 16u) << "a bad key is never replaced";
}

TEST_F(DataProtectorTest, RacingFirstUsesAgreeOnOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&, i] {
      // One protector per thread: they meet only at the key file.
      auto blob = protector()->Protect("s" + std::to_string(i));
      // Each thread writes its own element, so no lock is needed. A failed Protect leaves an empty
      // string, which fails to open below.
      if (blob) blobs[i] = *blob;
    });
  }
  for (auto& t : threads) t.join();
  auto p = protector();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto back = p->Unprotect(blobs[i]);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, "s" + std::to_string(i));
  }
}

}  // namespace
}  // namespace hx::os
