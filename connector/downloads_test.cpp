// Listings and downloads against the test server: gzip replies, ranges, redirects, statuses.
#include <Poco/DeflatingStream.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connector/hx_connector.h"
#include "connector/ssl_setup.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/log_capture.h"
#include "connector/testing/raw_reply_server.h"
#include "connector/transfer_test_routes.h"
#include "pkg/testenv/certs.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::LogCapture;
using testing::ScriptedReply;

HXConnector loggedIn(const std::string& url, bool in = true) {
  return testing::TransferConnector(url, in);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string gzip(const std::string& text) {
  std::ostringstream out;
  Poco::DeflatingOutputStream z(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
  z << text;
  z.close();
  return out.str();
}

const std::string kListing =
    "<?xml version=\"1.0\"?><entries><meta><total>2</total></meta>"
    "<entry><name>a</name></entry><entry><name>b</name></entry></entries>";

TEST(FileListTest, SendsTheFormAndReadsGzipOnlyWhenExactlyGzip) {
  ApiTestServer server;
  server.replies("/core/getfilelist", {{.body = gzip(kListing),
                                        .headers = {{"Content-Encoding", "gzip"}},
                                        .contentType = "application/octet-stream"},
                                       {.body = kListing},
                                       {.body = gzip(kListing),
                                        .headers = {{"Content-Encoding", "GZIP"}},
                                        .contentType = "application/octet-stream"},
                                       {.body = gzip(kListing),
                                        .headers = {{"Content-Encoding", "x-gzip"}},
                                        .contentType = "application/octet-stream"},
                                       {.body = gzip(kListing),
                                        .headers = {{"Content-Encoding", "gzip"}},
                                        .contentType = "application/octet-stream"}});
  HXConnector c = loggedIn(server.url());
  RecordList records, metas;
  std::string message = "untouched";
  EXPECT_TRUE(c.getFileList("/a b", records, metas, message, 1, true, true));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->at("name"), "b");
  EXPECT_EQ(metas.size(), 1u);
  EXPECT_TRUE(c.getFileList("/a b", records, metas, message, -1, false, false));
  EXPECT_EQ(message, "untouched");
  LogCapture log;
  EXPECT_FALSE(c.getFileList("/x", records, metas, message, 0, false, false));
  EXPECT_EQ(message, "Trouble retrieving file list.");
  EXPECT_TRUE(log.contains("Harbex::HXConnector::getFileList : Exception: "));
  EXPECT_FALSE(c.getFileList("/x", records, metas, message, 0, false, false));
  std::string xml;
  EXPECT_TRUE(c.getFileListStr("/x", xml, message, 0, true));
  EXPECT_EQ(xml, kListing);

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].body, "path=%2Fa%20b&showhidden=1&hx=1&filestate=1");
  EXPECT_EQ(sent[1].body, "path=%2Fa%20b&showhidden=-1");
  EXPECT_EQ(sent[4].body, "path=%2Fx&showhidden=0&hx=1");
  EXPECT_EQ(sent[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(sent[4].header("Accept-Encoding"), "gzip");

  HXConnector out = loggedIn(server.url(), false);
  EXPECT_FALSE(out.getFileListStr("/x", xml, message, 0, false));
  EXPECT_EQ(message, "Failed: No Authentication to get filelist");
}

// A listing of `count` entries whose names hold two- to four-byte UTF-8 characters, so that
// reads of any size cut some character, name and tag in two.
std::string wideListing(int count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entries><meta><total>" +
                    std::to_string(count) + "</total></meta>";
  for (int i = 0; i < count; ++i) {
    xml += "<entry><name>\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E-" + std::to_string(i) +
           "</name><size>" + std::to_string(i * 7) + "</size><path>/shared/f " +
           std::to_string(i % 10) + "</path></entry>";
  }
  return xml + "</entries>";
}

// Listings read in blocks past the reply's stream (a declared length), through the stream (no
// length: the end of the connection ends it, some seconds after the body, so only once), in
// small pieces, compressed or not, and cut short, over plain HTTP and TLS.
TEST(FileListTest, ListingsArriveWholeHoweverTheyAreRead) {
  const std::string big = wideListing(3000);   // about 250 KB: many blocks
  const std::string small = wideListing(200);  // about 16 KB: sent in pieces
  const struct {
    const char* name;
    ScriptedReply reply;
    int records;  // -1: the call fails
  } kCases[] = {
      {"plain", {.body = big}, 3000},
      {"plain, no length", {.body = big, .noContentLength = true}, 3000},
      {"plain, in pieces",
       {.body = small, .slowPiece = 997, .slowPause = std::chrono::milliseconds(1)},
       200},
      {"plain, cut short", {.body = big, .cutAfter = big.size() / 2}, -1},
      {"gzip",
       {.body = gzip(big), .headers = {{"Content-Encoding", "gzip"}}, .contentType = "x/y"},
       3000},
      {"gzip, in pieces",
       {.body = gzip(small),
        .headers = {{"Content-Encoding", "gzip"}},
        .contentType = "x/y",
        .slowPiece = 61,
        .slowPause = std::chrono::milliseconds(1)},
       200},
      {"gzip, cut short",
       {.body = gzip(big),
        .headers = {{"Content-Encoding", "gzip"}},
        .contentType = "x/y",
        .cutAfter = gzip(big).size() / 2},
       -1},
  };
  hx::testenv::TestFolder certs("list-tls");
  auto tls = testing::ClientTls::Make(certs.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(certs.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  for (const bool secure : {false, true}) {
    for (const auto& c : kCases) {
      if (secure && c.reply.noContentLength) continue;
      const std::string name = std::string(c.name) + (secure ? ", TLS" : "");
      ApiTestServer server(secure ? testing::ApiTestServerOptions{.tls = tls->serverFiles()}
                                  : testing::ApiTestServerOptions{});
      ASSERT_TRUE(server.running()) << name;
      server.reply("/core/getfilelist", c.reply);
      HXConnector connector = loggedIn(server.url());
      LogCapture log;
      RecordList records, metas;
      std::string message;
      const bool ok = connector.getFileList("/", records, metas, message, 0, false, false);
      EXPECT_EQ(ok, c.records >= 0) << name;
      if (c.records < 0) {
        EXPECT_EQ(message, "Trouble retrieving file list.") << name;
        EXPECT_TRUE(log.contains("Harbex::HXConnector::getFileList : Exception: ")) << name;
        continue;
      }
      ASSERT_EQ(records.size(), static_cast<std::size_t>(c.records)) << name;
      for (int i = 0; i < c.records; ++i) {
        const Record want{{"name", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E-" + std::to_string(i)},
                          {"path", "/shared/f " + std::to_string(i % 10)},
                          {"size", std::to_string(i * 7)}};
        ASSERT_EQ(*records[static_cast<std::size_t>(i)], want) << name << " entry " << i;
      }
      ASSERT_EQ(metas.size(), 1u) << name;
      EXPECT_EQ(metas[0]->at("total"), std::to_string(c.records)) << name;
    }
  }
}

TEST(FileListTest, InfoAndLockInfoNeedExactlyOneRecord) {
  ApiTestServer server;
  server.replies("/core/fileinfo", {{.body = "<r><entry><size>5</size></entry></r>"},
                                    {.body = "<r><entry/><entry/></r>"},
                                    {.body = "<r><entry></entry></r>"}});
  server.reply("/core/getfilelockinfo", {.body = "<r><filelockinfo><by>u</by></filelockinfo></r>"});
  HXConnector c = loggedIn(server.url());
  RecordPtr record;
  EXPECT_TRUE(c.getFileInfo("/d/f 1", record));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("size"), "5");
  const RecordPtr before = record;
  EXPECT_FALSE(c.getFileInfo("/d/f 1", record));
  EXPECT_EQ(record, before);
  EXPECT_TRUE(c.getFileInfo("/d/f 1", record));
  EXPECT_TRUE(record->empty());
  EXPECT_TRUE(c.getFileLockInfo("/d", record));
  EXPECT_EQ(record->at("by"), "u");
  EXPECT_EQ(server.requests()[0].target, "/core/fileinfo?file=%2Fd%2Ff%201");
  EXPECT_EQ(server.requests()[3].target, "/core/getfilelockinfo?path=%2Fd");
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 70000; ++i) content_->push_back(static_cast<char>('a' + i % 26));
    server_.handle("/core/downloadfile", testing::FileRoute(content_));
  }
  std::shared_ptr<std::string> content_ = std::make_shared<std::string>();
  ApiTestServer server_;
  hx::testenv::TestFolder dir_{"dl"};
  std::string local_ = (dir_.path() / "f.bin").string();
  std::string message_;
};

TEST_F(DownloadTest, WholeFileAndRangesWithTheirQueryAndHeaders) {
  HXConnector c = loggedIn(server_.url());
  LogCapture log;
  ASSERT_TRUE(c.downloadFile("/a b", "f&1", local_, message_, "", nullptr)) << message_;
  EXPECT_EQ(server_.requests().back().header("Range"), "");
  EXPECT_TRUE(slurp(local_) == *content_) << slurp(local_).size();
  EXPECT_TRUE(log.contains("Harbex::HXConnector::downloadFile : /a b/f&1 Download time = ",
                           Poco::Message::PRIO_INFORMATION));
  EXPECT_TRUE(log.contains("Size = 70000bytes Speed="));
  // Resume from 1000: the head stays, the rest comes as 206.
  std::filesystem::resize_file(local_, 1000);
  ASSERT_TRUE(c.downloadFile("/a b", "f&1", local_, message_, "app 1", nullptr, 1000)) << message_;
  EXPECT_TRUE(slurp(local_) == *content_) << slurp(local_).size();

  const struct {
    std::int64_t first, last;
    std::string range;
  } kCases[] = {{1000, -1, "bytes=1000-"}, {-1, 500, "bytes=-500"}, {0, 1023, "bytes=0-1023"}};
  for (const auto& k : kCases) {
    const std::string part = (dir_.path() / "part").string();
    std::filesystem::remove(part);
    EXPECT_TRUE(c.downloadFile("/d", "f", part, message_, "", nullptr, k.first, k.last));
    EXPECT_EQ(server_.requests().back().header("Range"), k.range);
    EXPECT_TRUE(std::filesystem::file_size(part) > 0);
  }
  const auto sent = server_.requests();
  EXPECT_EQ(sent[0].target, "/core/downloadfile?filepath=%2Fa%20b&filename=f%261&redirect=1");
  EXPECT_EQ(sent[0].header("Range"), "");
  EXPECT_EQ(sent[1].target,
            "/core/downloadfile?filepath=%2Fa%20b&filename=f%261&app=app%201&redirect=1");
}

// Past the reply stream's first block the body comes straight from the session's socket: over
// TLS too, where the socket decrypts what it receives, every byte arrives in order, whole and
// resumed.
TEST_F(DownloadTest, BodyReadPastTheStreamArrivesWholeOverTls) {
  hx::testenv::TestFolder certs("dl-tls");
  auto tls = testing::ClientTls::Make(certs.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(certs.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  ApiTestServer secure({.tls = tls->serverFiles()});
  ASSERT_TRUE(secure.running());
  auto body = std::make_shared<std::string>();
  for (int i = 0; i < 200001; ++i) body->push_back(static_cast<char>((i * 7 + i / 251) % 256));
  secure.handle("/core/downloadfile", testing::FileRoute(body));
  HXConnector c = loggedIn(secure.url());
  ASSERT_TRUE(c.downloadFile("/d", "f", local_, message_, "", nullptr)) << message_;
  EXPECT_TRUE(slurp(local_) == *body) << slurp(local_).size();
  std::filesystem::resize_file(local_, 70001);
  ASSERT_TRUE(c.downloadFile("/d", "f", local_, message_, "", nullptr, 70001)) << message_;
  EXPECT_TRUE(slurp(local_) == *body) << slurp(local_).size();
}

// A reply that is chunked is read through its chunks, even when it also declares a length (which
// the chunking overrides): read raw, the chunks' framing would end up in the file.
TEST_F(DownloadTest, ChunkedReplyWithALengthArrivesWithoutItsFraming) {
  std::string chunked;
  for (std::size_t at = 0; at < content_->size(); at += 10000) {
    const std::string piece = content_->substr(at, 10000);
    std::ostringstream size;
    size << std::hex << piece.size();
    chunked += size.str() + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ApiTestServer server;
  server.replies("/core/downloadfile", {{.body = chunked,
                                         .headers = {{"Transfer-Encoding", "chunked"}},
                                         .contentType = "application/octet-stream"}});
  HXConnector c = loggedIn(server.url());
  ASSERT_TRUE(c.downloadFile("/d", "f", local_, message_, "", nullptr)) << message_;
  EXPECT_TRUE(slurp(local_) == *content_) << slurp(local_).size();
}

// A 200 to a ranged request is the whole file, not the rest: writing it at the offset would
// corrupt the partial file.
TEST_F(DownloadTest, RangedRequestAnsweredWithTheWholeFileFails) {
  server_.handle("/core/downloadfile", testing::FileRoute(content_, false));
  HXConnector c = loggedIn(server_.url());
  std::ofstream(local_, std::ios::binary) << content_->substr(0, 1000);
  EXPECT_FALSE(c.downloadFile("/d", "f", local_, message_, "", nullptr, 1000));
  EXPECT_EQ(message_, "Failed: Bad HTTP Status for Download File");
  EXPECT_EQ(slurp(local_), content_->substr(0, 1000));
}

// A partial reply of another range than the one asked for is refused: written at the first byte
// it would corrupt the partial file.
TEST_F(DownloadTest, PartialReplyOfAnotherRangeIsRefused) {
  testing::RawReplyServer raw;
  HXConnector c = loggedIn(raw.url());
  const std::string older = content_->substr(0, 1000);
  const struct {
    std::string range;
    bool ok;
  } kCases[] = {
      {"bytes 0-9/70000", false},  // the server began again from the start
      {"bytes 10000-10009/70000", false}, {"bytes 1000-1009/70000", true},
      {"Bytes 1000-1009/*", true},        {"", true},  // none: taken as the range asked for
  };
  for (const auto& k : kCases) {
    std::ofstream(local_, std::ios::binary | std::ios::trunc) << older;
    raw.serve("HTTP/1.1 206 Partial Content\r\n" +
              (k.range.empty() ? std::string() : "Content-Range: " + k.range + "\r\n") +
              "Content-Length: 10\r\n\r\n0123456789");
    message_ = "untouched";
    EXPECT_EQ(c.downloadFile("/d", "f", local_, message_, "", nullptr, 1000), k.ok) << k.range;
    EXPECT_EQ(slurp(local_), k.ok ? older + "0123456789" : older) << k.range;
    EXPECT_EQ(message_, k.ok ? "untouched" : "Failed: Bad HTTP Status for Download File");
  }
}

TEST_F(DownloadTest, StatusesAndTheirTexts) {
  const struct {
    ScriptedReply reply;
    bool ok;
    std::string message;
  } kCases[] = {
      {{.status = 401, .body = "no"},
       false,
       "Failed: Got Server Unauthorized Error. No Authentication to Download File"},
      {{.status = 403, .body = "not yours"}, false, "not yours"},
      {{.status = 403, .body = ""}, false, "Failed: File Access Forbidden."},
      {{.status = 500, .body = "boom"}, false, "Failed: Bad HTTP Status for Download File"},
      {{.status = 302, .body = "as 200"}, true, ""},
      {{.status = 200, .body = "cut short", .cutAfter = 3}, false, "Failed: "},
      // Cut, and sent in pieces, past the first block, where the body comes from the socket.
      {{.status = 200, .body = std::string(30000, 'z'), .cutAfter = 20000}, false, "Failed: "},
      {{.status = 200,
        .body = std::string(12000, 'p') + "end",
        .slowPiece = 3000,
        .slowPause = std::chrono::milliseconds(2)},
       true,
       ""},
      {{.status = 200,
        .body = "sent slowly in pieces",
        .slowPiece = 4,
        .slowPause = std::chrono::milliseconds(5)},
       true,
       ""},
  };
  HXConnector c = loggedIn(server_.url());
  c.capTimeouts(std::chrono::milliseconds(300));  // the cut-short body ends by time-out
  for (const auto& k : kCases) {
    server_.reply("/core/downloadfile", k.reply);
    message_.clear();
    EXPECT_EQ(c.downloadFile("/d", "f", local_, message_), k.ok) << k.reply.status << message_;
    EXPECT_TRUE(message_.starts_with(k.message)) << message_;
    if (k.ok) {
      EXPECT_EQ(slurp(local_), k.reply.body);
    }
  }
  HXConnector out = loggedIn(server_.url(), false);
  EXPECT_FALSE(out.downloadFile("/d", "f", local_, message_));
  EXPECT_EQ(message_, "Failed: No Authentication to Download File");
}

// A forbidden download's body is its message, whole; its log line holds only the start of it.
TEST_F(DownloadTest, ALongForbiddenBodyIsLoggedCut) {
  const std::string body(100000, 'f');
  server_.reply("/core/downloadfile", {.status = 403, .body = body});
  HXConnector c = loggedIn(server_.url());
  LogCapture log;
  EXPECT_FALSE(c.downloadFile("/d", "f", local_, message_));
  EXPECT_EQ(message_, body);
  EXPECT_TRUE(log.contains("Harbex::HXConnector::downloadFile : Forbidden Access" +
                               std::string(4096, 'f') + "... (95904 more bytes)",
                           Poco::Message::PRIO_ERROR));
  for (const std::string& line : log.texts()) EXPECT_LT(line.size(), 5000u);
}

TEST_F(DownloadTest, OneRedirectCookiesOnlyToTheSameHost) {
  ApiTestServer other;
  other.handle("/elsewhere", testing::FileRoute(content_));
  other.handle("/signed/a/b;c", testing::FileRoute(content_));
  HXConnector c = loggedIn(server_.url());
  const std::string port = std::to_string(other.port());
  const struct {
    std::string location;
    bool cookie;
    std::string target;  // as the redirect target names it, escapes and all
  } kCases[] = {
      // A signed target: its escapes are part of what the signature covers.
      {"http://127.0.0.1:" + port + "/signed/a%2Fb%3Bc?sig=x%2Fy%3B&e=1#frag", true,
       "/signed/a%2Fb%3Bc?sig=x%2Fy%3B&e=1"},
      {"http://127.0.0.1:" + port + "/elsewhere?x=1", true, "/elsewhere?x=1"},
      {"http://localhost:" + port + "/elsewhere", false, "/elsewhere"},
  };
  LogCapture log;
  for (const auto& k : kCases) {
    server_.reply("/core/downloadfile",
                  {.status = 302, .body = "", .headers = {{"Location", k.location}}});
    std::filesystem::remove(local_);
    ASSERT_TRUE(c.downloadFile("/d", "f", local_, message_, "", nullptr, 5)) << message_;
    EXPECT_TRUE(slurp(local_).substr(5) == content_->substr(5)) << slurp(local_).size();
    const auto sent = other.requests().back();
    EXPECT_EQ(sent.target, k.target);
    EXPECT_EQ(sent.header("Cookie"), k.cookie ? "sid=s1" : "") << k.location;
    EXPECT_EQ(sent.header("Range"), "bytes=5-");
    EXPECT_EQ(sent.header("User-Agent"), "HxTest");
  }
  EXPECT_TRUE(log.contains("Harbex::HXConnector::downloadFile : Download redirect to http://",
                           Poco::Message::PRIO_DEBUG));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::downloadFile : /d Download time = "));
  // The redirected reply's status counts like the first one's; a second redirect is not taken.
  other.reply("/elsewhere", {.status = 404, .body = "error page"});
  EXPECT_FALSE(c.downloadFile("/d", "f", local_, message_));
  EXPECT_EQ(message_, "Failed: Bad HTTP Status for Download File");
  other.reply("/elsewhere",
              {.status = 302, .body = "", .headers = {{"Location", server_.url() + "/x"}}});
  EXPECT_FALSE(c.downloadFile("/d", "f", local_, message_));
  EXPECT_EQ(server_.requests("/x").size(), 0u);
}

TEST_F(DownloadTest, DownloadToFileAndCustomImage) {
  server_.replies(
      "/core/getcustomimage",
      {{.status = 206, .body = "img"}, {.status = 401, .body = ""}, {.status = 404, .body = ""}});
  HXConnector c = loggedIn(server_.url());
  EXPECT_TRUE(c.getCustomImage(local_, message_));
  EXPECT_EQ(slurp(local_), "img");
  EXPECT_FALSE(c.getCustomImage(local_, message_));
  EXPECT_EQ(message_,
            "Failed: Got Server Unauthorized Error. No Authentication to get custom image file");
  EXPECT_FALSE(c.getCustomImage(local_, message_));
  EXPECT_EQ(message_, "Failed: Bad HTTP Status for Download File");
  EXPECT_EQ(server_.requests("/core/getcustomimage")[0].target, "/core/getcustomimage?type=login");
  EXPECT_TRUE(c.downloadToFile("/core/downloadfile?filepath=%2F&filename=x", local_, message_));
  EXPECT_TRUE(slurp(local_) == *content_) << slurp(local_).size();
  EXPECT_EQ(server_.requests().back().target, "/core/downloadfile?filepath=%2F&filename=x");
  HXConnector out = loggedIn(server_.url(), false);
  EXPECT_FALSE(out.getCustomImage(local_, message_));
  EXPECT_EQ(message_, "Failed: No Authentication to get custom image file");
}

TEST(DownloadExceptionTest, ConnectionRefusedGivesTheDisplayText) {
  int port = 0;
  {
    ApiTestServer gone;
    port = gone.port();
  }
  HXConnector c = loggedIn("http://127.0.0.1:" + std::to_string(port));
  std::string message;
  hx::testenv::TestFolder dir("dlx");
  EXPECT_FALSE(c.downloadFile("/d", "f", (dir.path() / "x").string(), message));
  EXPECT_TRUE(message.starts_with("Failed:") && message[7] != ' ') << message;
}

}  // namespace
}  // namespace Harbex
