// Saving reply bodies to files and the transfer helpers, on real files (a sparse one beyond
// 4 GB among them).
#include <Poco/DateTime.h>
#include <Poco/Event.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"
#include "connector/testing/log_capture.h"
#include "pkg/testenv/certs.h"

namespace Harbex {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

HXConnector connector() { return HXConnector(ConnectorConfig{}); }

// A download limit for the test's duration, with a budget large enough for every save.
class DownloadLimit {
 public:
  DownloadLimit() {
    BandwidthLimiter::instance().setMaxBWLimitForDownload(1 << 20);
    BandwidthLimiter::instance().refillDownloadBudget();
  }
  ~DownloadLimit() {
    BandwidthLimiter::instance().setMaxBWLimitForDownload(-1);
    BandwidthLimiter::instance().refillDownloadBudget();
  }
};

TEST(TransferHelpersTest, TransferSpeedUnits) {
  const struct {
    std::uint64_t bytes, micros;
    std::string want;
  } kCases[] = {
      {1048576, 1000000, "1 MB/s"},      {1536, 2000000, "0.75 KB/s"},
      {512, 1000000, "512 Bytes/s"},     {1024, 1000000, "1 KB/s"},
      {1023, 1000000, "1023 Bytes/s"},   {1073741824, 1000000, "1 GB/s"},
      {1073741824, 2000000, "0.5 GB/s"}, {3000000, 1000000, "2.86102 MB/s"},
  };
  HXConnector c = connector();
  for (const auto& k : kCases) {
    EXPECT_EQ(c.formatTransferSpeed(k.bytes, k.micros), k.want) << k.bytes;
  }
}

TEST(TransferHelpersTest, RemoveCrlfSplitPathAndUrlTime) {
  EXPECT_EQ(HXConnector::removeCRLF("a\r\nb\rc\nd\r\n\r\n"), "ab\rc\nd");
  EXPECT_EQ(HXConnector::removeCRLF("\r\r\n\n"), "\r\n");

  const struct {
    std::string path, folderIn, wantFolder, wantLast;
  } kCases[] = {
      {"docs/2024/report.pdf", "", "docs\\2024\\", "report.pdf"},
      {"docs\\2024/report.pdf", "", "docs\\2024\\", "report.pdf"},
      {"report.pdf", "C:\\", "C:\\", "report.pdf"},
      {"docs/", "", "docs\\", ""},
      {"/top/x", "", "\\top\\", "x"},
  };
  for (const auto& k : kCases) {
    std::string last = "unset", folder = k.folderIn;
    HXConnector::splitPath(k.path, last, folder, '\\');
    EXPECT_EQ(folder, k.wantFolder) << k.path;
    EXPECT_EQ(last, k.wantLast) << k.path;
  }
  std::string last = "keep", folder = "keep";
  HXConnector::splitPath("", last, folder);
  EXPECT_EQ(last + folder, "keepkeep");
  HXConnector::splitPath("/a/b", last, folder = "");  // with the platform's separator
  const char sep = Poco::Path::separator();
  EXPECT_EQ(folder, std::string{sep} + "a" + sep);

  const Poco::DateTime when(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(HXConnector::formatUtcTimeForUrl(when.utcTime()), "2024-03-05%2014%3A07%3A09");
}

TEST(TransferHelpersTest, SeeksBeyondFourGigabytesInASparseFile) {
  hx::testenv::TestFolder dir("sparse");
  const auto path = dir.path() / "big.bin";
  constexpr std::int64_t kOffset = 5000000000;
  {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(HXConnector::largeFileSeekgOut(out, kOffset));
    out << "XY";
  }
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kOffset + 2));
  std::ifstream in(path, std::ios::binary);
  in.get();  // the seek starts again from the beginning, whatever the position
  ASSERT_TRUE(HXConnector::largeFileSeekg(in, kOffset + 1));
  EXPECT_EQ(in.get(), 'Y');
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(HXConnector::largeFileSeekg(in, 0));  // the failed state is cleared first
  EXPECT_EQ(in.get(), 0);
  std::ifstream closed;
  EXPECT_FALSE(HXConnector::largeFileSeekg(closed, 10));
}

TEST(TransferHelpersTest, CopyStreamBytesStopsAtTheCountOrTheEnd) {
  std::istringstream in(std::string(20000, 'a') + "bc");
  std::ostringstream out;
  EXPECT_EQ(HXConnector::copyStreamBytes(in, out, 20001), 20001u);
  EXPECT_EQ(out.str().size(), 20001u);
  EXPECT_EQ(HXConnector::copyStreamBytes(in, out, 100), 1u);
  EXPECT_EQ(out.str().back(), 'c');
}

class SaveResponseTest : public ::testing::Test {
 protected:
  bool save(const std::string& body, std::int64_t offset, std::int64_t length,
            Poco::Event* cancel = nullptr) {
    std::istringstream in(body);
    return c_.saveResponseToFile(in, file_.string(), offset, length, message_, cancel);
  }
  hx::testenv::TestFolder dir_{"save"};
  std::filesystem::path file_ = dir_.path() / "out.bin";
  HXConnector c_ = connector();
  std::string message_ = "untouched";
};

TEST_F(SaveResponseTest, NewFileEmptiesAndOffsetKeepsTheRest) {
  spit(file_, std::string(5000, 'o'));
  EXPECT_TRUE(save("new", -1, 3));
  EXPECT_EQ(slurp(file_), "new");
  spit(file_, std::string(5000, 'o'));
  EXPECT_TRUE(save(std::string(100, 'n'), 1000, 100));
  EXPECT_EQ(slurp(file_), std::string(1000, 'o') + std::string(100, 'n') + std::string(3900, 'o'));
  std::filesystem::remove(file_);
  EXPECT_TRUE(save("tail", 4, -1));  // a missing file is created for a resume
  EXPECT_EQ(slurp(file_), std::string(4, '\0') + "tail");
  EXPECT_EQ(message_, "untouched");
}

TEST_F(SaveResponseTest, LimitedSavesAndTheirMessages) {
  DownloadLimit limit;
  testing::LogCapture log;
  EXPECT_TRUE(save(std::string(30000, 'z'), -1, 30000));
  EXPECT_EQ(slurp(file_), std::string(30000, 'z'));
  EXPECT_EQ(message_, "untouched");
  EXPECT_TRUE(save("", -1, 0));
  EXPECT_EQ(message_, "untouched");
  EXPECT_TRUE(save("no length", -1, -1));
  EXPECT_EQ(slurp(file_), "no length");
  EXPECT_EQ(message_,
            "Bandwidth limits not used, since content length not present in HTTP response header");
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::saveResponseToFile: Bandwidth limits not used "
                   "for download of file :  " +
                       file_.string(),
                   Poco::Message::PRIO_INFORMATION));

  Poco::Event cancel;
  cancel.set();
  spit(file_, "old");
  EXPECT_FALSE(save("body", 1, 4, &cancel));
  EXPECT_EQ(message_, "Canceled by user");
  EXPECT_EQ(slurp(file_), "old");
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::saveResponseToFile : download canceled by user "
                   "request...",
                   Poco::Message::PRIO_ERROR));
}

TEST_F(SaveResponseTest, CancelIsNotPolledWithoutALimit) {
  Poco::Event cancel;
  cancel.set();
  EXPECT_TRUE(save("all of it", -1, 9, &cancel));
  EXPECT_EQ(slurp(file_), "all of it");
}

// A body shorter than its content length is no download, limited or not: false, and the file
// keeps what arrived for a resume.
TEST_F(SaveResponseTest, ShortBodyFails) {
  EXPECT_FALSE(save("half", -1, 8));
  EXPECT_TRUE(message_.starts_with("Failed: ")) << message_;
  EXPECT_EQ(slurp(file_), "half");
  DownloadLimit limit;
  const auto before = BandwidthLimiter::instance().downloadBudget();
  message_.clear();
  EXPECT_FALSE(save(std::string(9000, 'h'), -1, 20000));
  EXPECT_TRUE(message_.starts_with("Failed: ")) << message_;
  EXPECT_EQ(slurp(file_).size(), 9000u);
  // One reservation only: the loop ends with the input instead of reserving up to the length.
  EXPECT_EQ(BandwidthLimiter::instance().downloadBudget(), before - 20000);
}

// No reply has a length below -1: it is refused before the file is opened, limited or not (a
// limited save used to reserve such a length again and again, for ever).
TEST_F(SaveResponseTest, LengthBelowMinusOneIsRefused) {
  spit(file_, "older");
  EXPECT_FALSE(save("abc", -1, -5));
  EXPECT_EQ(message_, "Failed: Invalid content length of the download");
  EXPECT_EQ(slurp(file_), "older");
  DownloadLimit limit;
  message_.clear();
  EXPECT_FALSE(save("abc", 2, -2));
  EXPECT_EQ(message_, "Failed: Invalid content length of the download");
  EXPECT_EQ(slurp(file_), "older");
}

TEST_F(SaveResponseTest, UnwritableTargetsFail) {
  testing::LogCapture log;
  const std::string missing = (dir_.path() / "no" / "such" / "x").string();
  std::istringstream in("x");
  EXPECT_FALSE(c_.saveResponseToFile(in, missing, -1, 1, message_, nullptr));
  EXPECT_EQ(message_, "Failed: Unable to create local file for writing");
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::saveResponseToFile: Unable to create file for "
                   "writing:  " +
                       missing,
                   Poco::Message::PRIO_ERROR));
  // A full disk: every write fails.
  if (std::filesystem::exists("/dev/full")) {
    std::istringstream body(std::string(100000, 'f'));
    message_.clear();
    EXPECT_FALSE(c_.saveResponseToFile(body, "/dev/full", -1, 100000, message_, nullptr));
    EXPECT_TRUE(message_.starts_with("Failed: ")) << message_;
  }
}

}  // namespace
}  // namespace Harbex
