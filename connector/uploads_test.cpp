// Multipart and chunked uploads and file versions against the test server, whose multipart
// receiver checks every raw body byte for byte.
#include <Poco/Event.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"
#include "connector/ssl_setup.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/log_capture.h"
#include "connector/transfer_test_routes.h"
#include "pkg/compat/compat.h"
#include "pkg/testenv/certs.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::LogCapture;
using testing::MultipartReceiver;
using testing::ScriptedReply;

HXConnector loggedIn(const std::string& url, bool in = true) {
  return testing::TransferConnector(url, in);
}

class UploadTest : public ::testing::Test {
 protected:
  std::string makeFile(const std::string& name, const std::string& bytes) {
    const auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  ApiTestServer server_;
  MultipartReceiver receiver_;
  hx::testenv::TestFolder dir_{"up"};
  std::string message_;
};

TEST_F(UploadTest, MultipartBodyLayoutAndQuery) {
  server_.handle("/upload", receiver_.handler());
  HXConnector c = loggedIn(server_.url());
  const std::string bytes = std::string("a\r\nb\0c", 6) + std::string(20000, 'x');
  const std::string local = makeFile("local.bin", bytes);
  ASSERT_TRUE(c.uploadFile("/a b&c", local, message_, "app", "")) << message_;
  ASSERT_TRUE(c.uploadFile("/r", local, message_, "app", "sub/dir\\remote.txt")) << message_;
  const std::string empty = makeFile("empty", "");
  ASSERT_TRUE(c.uploadFile("/r", empty, message_, "app")) << message_;

  EXPECT_EQ(receiver_.file("/a b&c/local.bin")->bytes, bytes);
  EXPECT_EQ(receiver_.file("/r/remote.txt")->bytes, bytes);
  EXPECT_EQ(receiver_.file("/r/empty")->bytes, "");
  const auto sent = server_.requests("/upload");
  ASSERT_EQ(sent.size(), 3u);
  const std::string delimiter = "-----------------------------248221545120005";
  EXPECT_TRUE(sent[0].body == delimiter +
                                  "\r\nContent-Disposition: form-data; name=\"filedata\"; "
                                  "filename=\"local.bin\"\r\nContent-Type: application/octet-stream"
                                  "\r\n\r\n" +
                                  bytes + "\r\n" + delimiter + "--\r\n");
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(bytes.size() + 200 + 9));
  EXPECT_EQ(sent[2].header("Content-Length"), "205");
  EXPECT_EQ(sent[0].header("Content-Type"),
            "multipart/form-data; boundary=---------------------------248221545120005");
  EXPECT_EQ(sent[0].header("Connection"), "Keep-Alive");
  EXPECT_TRUE(sent[0].target.starts_with("/upload?appname=app&path=%2Fa%20b%26c&expandzip=0&date="))
      << sent[0].target;
  EXPECT_TRUE(sent[0].target.ends_with("&overwrite=1&filesize=" + std::to_string(bytes.size())));
  const std::string date = sent[0].param("date");
  EXPECT_EQ(date.size(), 19u) << date;  // YYYY-MM-DD HH:MM:SS once decoded
  EXPECT_EQ(sent[0].header("Cookie"), "sid=s1");
}

// The file's blocks go past the request stream straight to the session's socket, after the head
// the stream holds: over TLS too, where the socket encrypts what it sends, the server receives
// head, every block and tail in order, whole and chunked.
TEST_F(UploadTest, BlocksSentPastTheStreamArriveInOrderOverTls) {
  hx::testenv::TestFolder dir("up-tls");
  auto tls = testing::ClientTls::Make(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(dir.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  ApiTestServer secure({.tls = tls->serverFiles()});
  ASSERT_TRUE(secure.running());
  secure.handle("/upload", receiver_.handler());
  HXConnector c = loggedIn(secure.url());
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * 8192 + 5; ++i) bytes += std::to_string(i) + ",";
  const std::string local = makeFile("blocks.bin", bytes);
  ASSERT_TRUE(c.uploadFile("/tls", local, message_, "app")) << message_;
  EXPECT_EQ(receiver_.file("/tls/blocks.bin")->bytes, bytes);
  Poco::Event cancel;
  ASSERT_TRUE(c.chunkedUploadFile("/chunks", local, message_, cancel, "app", 10000, "", ""))
      << message_;
  EXPECT_EQ(receiver_.file("/chunks/blocks.bin")->bytes, bytes);
}

// A name with a quote, CR or LF must not break out of its header line.
TEST_F(UploadTest, FileNameCharactersThatWouldEndTheHeaderAreEncoded) {
  server_.handle("/upload", receiver_.handler());
  HXConnector c = loggedIn(server_.url());
  const std::string local = makeFile("x", "data");
  ASSERT_TRUE(c.uploadFile("/r", local, message_, "app", "evil\"\r\nX-Injected: 1.txt"));
  const auto up = receiver_.file("/r/evil%22%0D%0AX-Injected: 1.txt");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bytes, "data");
  EXPECT_EQ(server_.requests("/upload")[0].header("Content-Length"),
            std::to_string(4 + 200 + std::string("evil%22%0D%0AX-Injected: 1.txt").size()));
}

TEST_F(UploadTest, RepliesDecideTheResult) {
  const std::string local = makeFile("f", "0123456789");
  const struct {
    ScriptedReply reply;
    bool ok;
    std::string message;
  } kCases[] = {
      {{.status = 200, .body = "Upload Succeeded"}, true, ""},
      {{.status = 200, .body = "OK"}, true, ""},
      {{.status = 200, .body = "nope\r\nline\nx"}, false, "nopeline\nx"},
      // Any other status refuses, whatever letters its body holds.
      {{.status = 500, .body = "OK"}, false, "OK"},
      {{.status = 500, .body = "BROKEN\r\n"}, false, "BROKEN"},
      {{.status = 401, .body = "TOKEN expired"}, false, "TOKEN expired"},
  };
  HXConnector c = loggedIn(server_.url());
  LogCapture log;
  for (const auto& k : kCases) {
    server_.reply("/upload", k.reply);
    message_.clear();
    EXPECT_EQ(c.uploadFile("/r", local, message_, "app"), k.ok) << k.reply.body;
    EXPECT_EQ(message_, k.message) << k.reply.body;
  }
  EXPECT_TRUE(log.contains("Harbex::HXConnector::uploadFile : Bad HTTP Status : 500 : "));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::uploadFile : Invalid Credentials : 401 : "));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::uploadFile Elapsed time = "));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::uploadFile : Response String : [OK]"));

  const auto before = server_.requests().size();
  EXPECT_FALSE(c.uploadFile("/r", (dir_.path() / "missing").string(), message_, "app"));
  EXPECT_TRUE(message_.starts_with("Failed: ")) << message_;
  EXPECT_EQ(server_.requests().size(), before);
  HXConnector out = loggedIn(server_.url(), false);
  EXPECT_FALSE(out.uploadFile("/r", local, message_, "app"));
  EXPECT_EQ(message_, "Failed: No Authentication to Upload File");
}

TEST_F(UploadTest, LimitedUploadIsPacedByGrants) {
  server_.handle("/upload", receiver_.handler());
  HXConnector c = loggedIn(server_.url());
  std::string bytes(300000, 'p');
  const std::string local = makeFile("paced", bytes);
  BandwidthLimiter& limiter = BandwidthLimiter::instance();
  limiter.setMaxBWLimitForUpload(100);  // 102400 bytes per refill, refilled here by hand
  limiter.refillUploadBudget();
  auto upload = std::async(std::launch::async, [&] {
    std::string m;
    return c.uploadFile("/r", local, m, "app");
  });
  // Refill whenever the upload waits for budget, until it is done.
  int refills = 0;
  while (upload.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (limiter.uploadWaiters() > 0) {
      limiter.refillUploadBudget();
      ++refills;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(upload.get());
  EXPECT_GE(refills, 2);  // 300000 bytes take three grants of at most 102400
  limiter.setMaxBWLimitForUpload(-1);
  EXPECT_EQ(receiver_.file("/r/paced")->bytes, bytes);
}

// A source that ends before its size: the request would go out shorter than its declared length
// and the server wait for the rest. The upload fails at once with the read failure instead.
TEST_F(UploadTest, LimitedUploadOfASourceThatFailsPartWayEndsTheRequest) {
  server_.handle("/upload", receiver_.handler());
  HXConnector c = loggedIn(server_.url());
  const std::string local = makeFile("shrinks", std::string(300000, 's'));
  BandwidthLimiter& limiter = BandwidthLimiter::instance();
  limiter.setMaxBWLimitForUpload(100);  // 102400 bytes per refill, refilled here by hand
  limiter.refillUploadBudget();
  auto upload = std::async(std::launch::async, [&] {
    std::string m;
    const bool ok = c.uploadFile("/r", local, m, "app");
    return std::make_pair(ok, m);
  });
  // The first grant is sent; while the upload waits for more, the source loses its rest.
  while (limiter.uploadWaiters() == 0) std::this_thread::yield();
  std::filesystem::resize_file(local, 1000);
  limiter.refillUploadBudget();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [ok, message] = upload.get();
  limiter.setMaxBWLimitForUpload(-1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Failed: Cannot read file: " + local);
  EXPECT_TRUE(server_.requests("/upload").empty());  // no request reached the server whole
}

TEST_F(UploadTest, ChunkedUploadSendsEachChunkAndTracksProgress) {
  auto gate = std::make_shared<testing::Gate>();
  std::atomic<int> seen{0};
  auto accept = receiver_.handler();
  server_.handle("/upload", [&](const testing::RecordedRequest& r) {
    ScriptedReply reply = accept(r);
    if (seen++ == 1) reply.hold = gate;  // the second chunk waits for the test
    return reply;
  });
  HXConnector c = loggedIn(server_.url());
  const std::string local = makeFile("ten.bin", "0123456789");
  Poco::Event cancel;
  auto upload = std::async(std::launch::async, [&] {
    return c.chunkedUploadFile("/dst", local, message_, cancel, "app", 4, "", "");
  });
  while (!gate->waiting()) std::this_thread::yield();
  EXPECT_EQ(c.uploadProgressOf("/dst/ten.bin"), 40);
  std::map<std::string, int> progress{{"stale", 1}};
  c.getUploadProgress(progress);  // read from this thread while the upload holds a chunk
  EXPECT_EQ(progress, (std::map<std::string, int>{{"/dst/ten.bin", 40}}));
  gate->release();
  ASSERT_TRUE(upload.get()) << message_;
  EXPECT_EQ(c.uploadProgressOf("/dst/ten.bin"), -1);
  c.getUploadProgress(progress);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(receiver_.file("/dst/ten.bin")->bytes, "0123456789");

  const auto sent = server_.requests("/upload");
  ASSERT_EQ(sent.size(), 3u);
  const char* offsets[] = {"0", "4", "8"};
  const char* completes[] = {"0", "0", "1"};
  const int lengths[] = {4, 4, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].param("offset"), offsets[i]);
    EXPECT_EQ(sent[i].param("complete"), completes[i]);
    EXPECT_EQ(sent[i].param("filesize"), "10");
    EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(lengths[i] + 200 + 7));
  }
  EXPECT_TRUE(
      sent[0].target.starts_with("/upload?appname=app&path=%2Fdst&expandzip=0&offset=0"
                                 "&complete=0&date="));

  // A caller-given date goes as it is; one chunk when the size covers the file; empty files
  // send nothing.
  ASSERT_TRUE(c.chunkedUploadFile("/dst", local, message_, cancel, "app", 100, "2024-01-02", ""));
  EXPECT_TRUE(server_.requests("/upload").back().target.find("&date=2024-01-02&") !=
              std::string::npos);
  EXPECT_EQ(server_.requests("/upload").back().param("complete"), "1");
  const std::string empty = makeFile("empty", "");
  const auto before = server_.requests().size();
  EXPECT_TRUE(c.chunkedUploadFile("/dst", empty, message_, cancel, "app", 4, "", ""));
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(UploadTest, ChunkedUploadStopsOnCancelRefusalAndSourceAbort) {
  server_.handle("/upload", receiver_.handler());
  HXConnector c = loggedIn(server_.url());
  const std::string local = makeFile("f.bin", "0123456789");
  Poco::Event cancel;
  cancel.set();
  EXPECT_FALSE(c.chunkedUploadFile("/d", local, message_, cancel, "app", 4, "", ""));
  EXPECT_EQ(message_, "Canceled by user");
  EXPECT_TRUE(server_.requests().empty());

  Poco::Event idle;
  message_ = "kept";
  EXPECT_FALSE(c.chunkedUploadFile("/d", local, message_, idle, "app", 4, "2024-01-01",
                                   (dir_.path() / "gone.bin").string()));
  EXPECT_EQ(message_, "kept");
  EXPECT_EQ(c.takeLastErrorMessage(), "File upload aborted because original file is deleted");

  server_.replies("/upload",
                  {{.status = 200, .body = "Succeeded"}, {.status = 500, .body = "BROKEN\r\n"}});
  EXPECT_FALSE(c.chunkedUploadFile("/d", local, message_, idle, "app", 4, "", ""));
  EXPECT_EQ(message_, "BROKEN");
  EXPECT_EQ(c.uploadProgressOf("/d/f.bin"), -1);

  // The limit removed while a chunk waits for budget: the upload goes on unpaced.
  server_.handle("/upload", receiver_.handler());
  BandwidthLimiter& limiter = BandwidthLimiter::instance();
  limiter.setMaxBWLimitForUpload(1);
  limiter.refillUploadBudgetTo(0);
  auto upload = std::async(std::launch::async, [&] {
    std::string m;
    return c.chunkedUploadFile("/lim", local, m, idle, "app", 4, "", "");
  });
  while (limiter.uploadWaiters() < 1) std::this_thread::yield();
  limiter.setMaxBWLimitForUpload(-1);
  EXPECT_TRUE(upload.get());
  EXPECT_EQ(receiver_.file("/lim/f.bin")->bytes, "0123456789");
}

TEST(FileVersionsTest, ListDeleteMakeLiveAndDownload) {
  ApiTestServer server;
  server.replies("/core/getversions",
                 {{.body = "<r><meta><n>1</n></meta><version><id>v1</id></version></r>"},
                  {.body = "<r></r>"}});
  server.replies("/core/deleteversion", {{.body = testing::CommandReply("1", "")},
                                         {.body = testing::CommandReply("0", "in use")},
                                         {.body = "<commands></commands>"}});
  server.reply("/core/makeversionlive",
               {.body = testing::CommandReply("1", "") + testing::CommandReply("1", "")});
  server.replies("/core/downloadversionedfile", {{.status = 206, .body = "v1 bytes"},
                                                 {.status = 401, .body = ""},
                                                 {.status = 500, .body = ""}});
  HXConnector c = loggedIn(server.url());
  LogCapture log;
  RecordList metas, records;
  std::string message;
  EXPECT_TRUE(c.getVersions("/a b", "f.txt", metas, records, message));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->at("id"), "v1");
  EXPECT_EQ(metas.size(), 1u);
  EXPECT_TRUE(c.getVersions("/a b", "f.txt", metas, records, message));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(server.requests("/core/getversions")[0].body, "filepath=%2Fa%20b&filename=f.txt");
  int timings = 0;  // one timing line per call
  for (const auto& line : log.lines()) {
    timings += line.priority == Poco::Message::PRIO_INFORMATION &&
               line.text.starts_with(
                   "Harbex::HXConnector::getVersions : [/a b/f.txt] :  Elapsed time = ") &&
               line.text.ends_with(" secs");
  }
  EXPECT_EQ(timings, 2);

  log.clear();
  EXPECT_TRUE(c.deleteVersion("/a", "f", "v1", message));
  EXPECT_TRUE(log.contains("/a/f : delete version successful!", Poco::Message::PRIO_TRACE));
  EXPECT_FALSE(log.contains("deleteVersion : [/a/f] :  Elapsed time"));
  EXPECT_TRUE(c.deleteVersion("/a", "f", "v1", message));  // refused: told by the message
  EXPECT_EQ(message, "in use");
  EXPECT_EQ(c.takeLastErrorMessage(), "in use");
  EXPECT_TRUE(log.contains("Harbex::HXConnector::deleteVersion : [/a/f] :  Elapsed time"));
  EXPECT_FALSE(c.deleteVersion("/a", "f", "v1", message));        // no record is no success
  EXPECT_FALSE(c.makeFileVersionLive("/a", "f", "v1", message));  // two records neither
  EXPECT_EQ(server.requests("/core/makeversionlive")[0].body, "filepath=%2Fa&filename=f&fileid=v1");
  EXPECT_TRUE(log.contains("Harbex::HXConnector::makeFileVersionLive : DATA = "));

  hx::testenv::TestFolder dir("ver");
  const std::string local = (dir.path() / "v").string();
  EXPECT_TRUE(c.downloadVersionedFile("/a", "f", "v1", local, message));
  std::ifstream in(local);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "v1 bytes");
  EXPECT_FALSE(c.downloadVersionedFile("/a", "f", "v1", local, message));
  EXPECT_EQ(message, "Failed: Got Server Unauthorized Error. No Authentication to Download File");
  EXPECT_FALSE(c.downloadVersionedFile("/a", "f", "v1", local, message));
  EXPECT_EQ(message, "Failed: Bad HTTP Status for Download File");
  EXPECT_TRUE(log.contains("Harbex::HXConnector::downloadVersionedFile : Bad HTTP Status: 500"));

  HXConnector out = loggedIn(server.url(), false);
  EXPECT_FALSE(out.makeFileVersionLive("/a", "f", "v1", message));
  EXPECT_EQ(message, "Failed: No Authentication to make file version live");
}

// A local file under folders whose names hold letters outside ASCII (Latin letters whose UTF-8
// bytes lie in 0x80-0x9F, Greek, CJK) is downloaded, resumed and uploaded at its real name, and
// nothing appears beside it under another spelling.
TEST_F(UploadTest, LocalPathWithLettersOutsideAsciiIsDownloadedResumedAndUploaded) {
  auto content = std::make_shared<std::string>(70000, 'q');
  server_.handle("/core/downloadfile", testing::FileRoute(content));
  server_.handle("/upload", receiver_.handler());
  const std::vector<std::string> folders = {"Prögramme", "Härbex-ÄÖÜß", "Ωmega-資料"};
  std::filesystem::path folder = dir_.path();
  for (const std::string& name : folders) folder /= hx::compat::Utf8Path(name);
  std::filesystem::create_directories(folder);
  const std::string local = hx::compat::Utf8String(folder / hx::compat::Utf8Path("Datei-Ü.bin"));
  HXConnector c = loggedIn(server_.url());
  ASSERT_TRUE(c.downloadFile("/d", "f", local, message_, "", nullptr)) << message_;
  std::filesystem::resize_file(hx::compat::Utf8Path(local), 1000);
  ASSERT_TRUE(c.downloadFile("/d", "f", local, message_, "", nullptr, 1000)) << message_;
  EXPECT_EQ(std::filesystem::file_size(hx::compat::Utf8Path(local)), content->size());
  ASSERT_TRUE(c.uploadFile("/r", local, message_, "app", "remote.bin")) << message_;
  ASSERT_TRUE(receiver_.file("/r/remote.bin"));
  EXPECT_TRUE(receiver_.file("/r/remote.bin")->bytes == *content);

  std::filesystem::path at = dir_.path();
  for (const std::string& name : folders) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(at)) {
      names.push_back(hx::compat::Utf8String(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{name});
    at /= hx::compat::Utf8Path(name);
  }
}

}  // namespace
}  // namespace Harbex
