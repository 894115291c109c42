#include "platform/util/virtual_fs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/data/exceptions.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace Nelvor::Util {
namespace {

using hx::testing::writeZip;

class VirtualFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = dir_.File("first.zip");
    writeZip(first_, {{"english.po", "msgid \"a\"\nmsgstr \"b\"\n"},
                      {"lang/german.po", "x"},
                      {"readme.txt", "hello"},
                      {"empty.txt", ""},
                      {"page.gz", hx::testing::gzip("<html>inflated twice</html>")}});
  }
  std::vector<std::string> members(const std::string& pattern) {
    std::vector<std::string> names;
    vfs_.getArchiveMembers(names, pattern);
    return names;
  }
  std::string read(const std::string& name, std::uint32_t* sizeOut = nullptr) {
    std::stringstream out;
    std::uint32_t size = 12345;
    vfs_.readFile(name, out, size);
    if (sizeOut) *sizeOut = size;
    return out.str();
  }

  hx::testing::TempDir dir_;
  std::string first_;
  VirtualFS vfs_;
};

TEST_F(VirtualFSTest, ListsMembersByGlobInByteOrder) {
  vfs_.setArchive(first_);
  EXPECT_EQ(vfs_.getArchive(), first_);
  const std::vector<std::string> all = {"empty.txt", "english.po", "lang/german.po", "page.gz",
                                        "readme.txt"};
  EXPECT_EQ(members(""), all);
  EXPECT_EQ(members("*"), all);
  EXPECT_EQ(members("*.po"), (std::vector<std::string>{"english.po", "lang/german.po"}));
  EXPECT_EQ(members("e??????.*"), (std::vector<std::string>{"english.po"}));
  EXPECT_EQ(members("[pr]*"), (std::vector<std::string>{"page.gz", "readme.txt"}));
  EXPECT_TRUE(members("*.PO").empty());  // case-sensitive
  // The vector is appended to.
  std::vector<std::string> names = {"kept"};
  vfs_.getArchiveMembers(names, "readme.txt");
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "readme.txt"}));
}

TEST_F(VirtualFSTest, ReadsMembersWholeAndGzipMembersDecompressed) {
  vfs_.setArchive(first_);
  std::uint32_t size = 0;
  EXPECT_EQ(read("readme.txt", &size), "hello");
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(read("empty.txt", &size), "");
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(read("page.gz"), hx::testing::gzip("<html>inflated twice</html>"));
  std::stringstream out;
  vfs_.readFileGZ("page.gz", out, size);
  EXPECT_EQ(out.str(), "<html>inflated twice</html>");
  EXPECT_EQ(size, out.str().size());
  // Reads in any order reposition the open archive file.
  EXPECT_EQ(read("lang/german.po"), "x");
  EXPECT_EQ(read("readme.txt"), "hello");
}

TEST_F(VirtualFSTest, MissingMembersAndMissingArchives) {
  hx::testing::LogCapture log("VirtualFS");
  EXPECT_THROW(read("readme.txt"), VFSNotLoaded);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Nelvor::Util::VirtualFS::readFile: VFS is not loaded. Unable to read "
                             "readme.txt"});
  std::stringstream out;
  std::uint32_t size = 0;
  EXPECT_THROW(vfs_.readFileGZ("page.gz", out, size), VFSNotLoaded);
  EXPECT_TRUE(log.Contains(
      "Nelvor::Util::VirtualFS::readFileGZ: VFS is not loaded. Unable to read page.gz"));
  EXPECT_TRUE(members("*").empty());

  vfs_.setArchive(first_);
  const std::size_t before = log.Lines().size();
  EXPECT_THROW(read("README.TXT"), VFSFileNotFound);
  EXPECT_THROW(read("nothing"), VFSFileNotFound);
  EXPECT_EQ(log.Lines().size(), before);  // no line for a missing member

  // A missing path closes the archive that was open.
  EXPECT_THROW(vfs_.setArchive(dir_.File("absent.zip")), VFSFileLoadFailed);
  EXPECT_EQ(vfs_.getArchive(), "");
  EXPECT_THROW(read("readme.txt"), VFSNotLoaded);
  EXPECT_THROW(vfs_.setArchive(dir_.Path().string()), VFSFileLoadFailed);  // a folder
  EXPECT_THROW(vfs_.setArchive(""), VFSFileLoadFailed);
}

TEST_F(VirtualFSTest, FileThatIsNotAnArchiveFailsInTheZipReader) {
  const std::string text = dir_.File("not.zip");
  std::ofstream(text) << "this is not a zip archive at all, only text";
  const std::string empty = dir_.File("empty.zip");
  hx::testing::writeZip(empty, {});
  vfs_.setArchive(empty);  // an archive without members is an archive
  EXPECT_TRUE(members("").empty());
  vfs_.setArchive(first_);
  try {
    vfs_.setArchive(text);
    ADD_FAILURE() << "a text file was read as an archive";
  } catch (const Nelvor::Exception& e) {
    ADD_FAILURE() << "the zip reader's own error was expected, got " << e.displayText();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(vfs_.getArchive(), "");
  EXPECT_THROW(read("readme.txt"), VFSNotLoaded);
}

TEST_F(VirtualFSTest, SamePathIsNotReadAgainOtherPathsAre) {
  vfs_.setArchive(first_);
  const std::string second = dir_.File("second.zip");
  writeZip(second, {{"only.txt", "2"}});
  // Rewrite the first archive in place: setting its path again keeps the directory read before.
  const std::string copy = dir_.File("first-copy.zip");
  std::filesystem::copy_file(first_, copy);
  writeZip(first_, {{"new.txt", "new"}});
  vfs_.setArchive(first_);
  EXPECT_EQ(members("new.txt").size(), 0u);
  vfs_.setArchive(second);
  EXPECT_EQ(members(""), std::vector<std::string>{"only.txt"});
  vfs_.setArchive(first_);
  EXPECT_EQ(members(""), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(read("new.txt"), "new");
}

TEST_F(VirtualFSTest, ThreadsShareOneArchive) {
  vfs_.setArchive(first_);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::stringstream out;
        std::uint32_t size = 0;
        if (t % 2) {
          vfs_.readFileGZ("page.gz", out, size);
          if (out.str() != "<html>inflated twice</html>") ++wrong;
        } else {
          vfs_.readFile("readme.txt", out, size);
          if (out.str() != "hello") ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

class LoadVfsFileTest : public VirtualFSTest {
 protected:
  std::shared_ptr<Data::Message> message_ = MessageUtil::createNewMessage("http", "get");
  std::string body() const {
    return std::string(reinterpret_cast<const char*>(message_->getRawData()),
                       message_->getRawDataLen());
  }
  std::string contentType() const {
    return (*message_)["HTTPResponse"]["Content-Type"].getString();
  }
  int status() const { return (*message_)["HTTPResponse"]["Status"].getInt(); }
};

TEST_F(LoadVfsFileTest, MemberBecomesTheBodyTypedByItsName) {
  hx::testing::writeZip(first_, {{"img/logo.PNG", "png bytes"}, {"empty.html", ""}});
  HTTP::loadVfsFile(message_, first_, "img/logo.PNG");
  EXPECT_EQ(body(), "png bytes");
  EXPECT_EQ(contentType(), "image/png");
  EXPECT_EQ(status(), 200);
  // An empty member leaves the body as it was, with the member's type.
  HTTP::loadVfsFile(message_, first_, "empty.html");
  EXPECT_EQ(body(), "png bytes");
  EXPECT_EQ(contentType(), "text/html");
}

TEST_F(LoadVfsFileTest, MissingArchiveOrMemberGivesTheErrorPage) {
  hx::testing::LogCapture root("root");
  HTTP::loadVfsFile(message_, dir_.File("absent.zip"), "a.png");
  EXPECT_EQ(body(), "Error: Cannot find file...");
  EXPECT_EQ(contentType(), "text/html");
  EXPECT_EQ(status(), 200);
  EXPECT_TRUE(root.Lines().empty());  // no archive file: nothing is read, nothing logged

  auto other = MessageUtil::createNewMessage("http", "get");
  message_ = other;
  HTTP::loadVfsFile(message_, first_, "missing.png");
  EXPECT_EQ(body(), "Error: Cannot find file...");
  EXPECT_EQ(contentType(), "text/html");
  EXPECT_EQ(root.Lines(), std::vector<std::string>{
                              "Nelvor::Util::HTTP::loadVfsFileException VFS File Not Found"});
}

TEST_F(LoadVfsFileTest, RawDataFormReplacesOnlyWithBytes) {
  std::shared_ptr<Data::RawData> raw;
  HTTP::loadVfsFile(raw, first_, "readme.txt");
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getRawData()), raw->getTotalBytes()),
            "hello");
  const auto before = raw;
  hx::testing::LogCapture root("root");
  HTTP::loadVfsFile(raw, first_, "empty.txt");
  HTTP::loadVfsFile(raw, first_, "missing");
  HTTP::loadVfsFile(raw, dir_.File("absent.zip"), "readme.txt");
  EXPECT_EQ(raw, before);
  EXPECT_EQ(root.Count("Nelvor::Util::HTTP::loadVfsFileException VFS File Not Found"), 1);
}

}  // namespace
}  // namespace Nelvor::Util
