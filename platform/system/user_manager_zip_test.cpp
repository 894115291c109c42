// The zip job operations through the user manager's queue on the real dispatcher, with real
// jobs on POCO's default pool writing into scratch folders: start, polls, download, the
// completion that deletes the zip, the size limit, and the refusals.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/system/testing/user_manager_download_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using testing::bodyOf;
using testing::makeRequest;
using testing::setQuery;

class UserManagerZipTest : public testing::UserManagerDownloadFixture {
 protected:
  std::shared_ptr<Data::Message> answerTo(const std::string& operation, const std::string& query,
                                          int source = 70, int role = 100) {
    auto request = makeRequest(operation, source, role, "one");
    setQuery(request, query);
    return answerOf(request);
  }
  std::string bodyTo(const std::string& operation, const std::string& query, int source = 70,
                     int role = 100) {
    auto answer = answerTo(operation, query, source, role);
    EXPECT_NE(answer, nullptr) << operation << " was not answered";
    return answer ? bodyOf(answer) : "";
  }
  // Starts a zip of `folder` and returns the job id from the answer.
  std::string startZip(const fs::path& folder) {
    const std::string answer = bodyTo("startzip", "path=" + encoded(encoded(folder.string())));
    std::smatch id;
    EXPECT_TRUE(std::regex_search(answer, id, std::regex("<message>([0-9]{18})</message>")))
        << answer;
    EXPECT_EQ(answer, envelope("startzip", 1, id.str(1)));
    return id.str(1);
  }
  // Polls until the job reports it has ended; returns every name reported on the way.
  std::string pollToEnd(const std::string& id) {
    std::string names;
    for (int i = 0; i < 1000; ++i) {
      const std::string answer = bodyTo("zipstatus", "id=" + id);
      std::smatch m;
      if (!std::regex_search(answer, m,
                             std::regex("<result>([01])</result><message>(.*)</message>")))
        ADD_FAILURE() << answer;
      names += m.str(2);
      if (m.str(1) == "1") return names;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the zip job did not end";
    return names;
  }
};

TEST_F(UserManagerZipTest, FolderIsZippedPolledDownloadedAndDeletedAfterTheSend) {
  const fs::path folder = tree_ / "Holiday 2019";
  writeFile(folder / "a.txt", "alpha");
  writeFile(folder / "b&c.txt", "beta");
  const std::string id = startZip(folder);
  const fs::path zip = folder / ("Nelvor_Zip_" + id + ".zip");

  const std::string names = pollToEnd(id);
  EXPECT_NE(names.find("a.txtnline_"), std::string::npos) << names;
  // The job escapes the names, and the envelope escapes its message once more.
  EXPECT_NE(names.find("b&amp;amp;c.txtnline_"), std::string::npos) << names;
  EXPECT_EQ(bodyTo("zipstatus", "id=" + id), envelope("zipstatus", 1, ""));
  ASSERT_TRUE(fs::exists(zip));

  auto reply = answerTo("downloadaszip", "id=" + id);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getRawDataLen(), 0U);
  EXPECT_EQ(header(reply, "SEND_FILE"), folder.string() + "\\Nelvor_Zip_" + id + ".zip");
  EXPECT_EQ(header(reply, "Content-Disposition"),
            "inline; filename=\"zip_Holiday2019_" + id + ".zip\"");
  EXPECT_EQ(header(reply, "Content-Type"), "application/zip");
  EXPECT_EQ(header(reply, "SEND_FILE_COMPLETE_SERVICE"), "UserManager");

  // The job is gone: a second download and a poll find nothing.
  EXPECT_EQ(bodyTo("downloadaszip", "id=" + id), envelope("download", 0));
  EXPECT_EQ(bodyTo("zipstatus", "id=" + id), envelope("zipstatus", 1, ""));

  // The front end reports the send; the zip it was offered goes.
  auto done = makeRequest("SEND_FILE_COMPLETE", 70, 100, "one");
  (*done)["HTTPRequest"]["FILEPATH"] = Data::VariantField(header(reply, "SEND_FILE"));
  EXPECT_EQ(answerOf(done, false), nullptr);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

TEST_F(UserManagerZipTest, JobIdsAreDistinctAndOfferedNamesKeepLettersAndDigits) {
  const fs::path plain = tree_ / "--";
  const fs::path dotted = tree_ / "My.Docs v2.old";
  writeFile(plain / "x.txt", "x");
  writeFile(dotted / "y.txt", "y");
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.insert(startZip(plain));
  EXPECT_EQ(ids.size(), 5U);
  const std::string id = *ids.begin();
  pollToEnd(id);
  auto reply = answerTo("downloadaszip", "id=" + id);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(header(reply, "Content-Disposition"), "inline; filename=\"zip_" + id + ".zip\"");

  const std::string other = startZip(dotted);
  pollToEnd(other);
  reply = answerTo("downloadaszip", "id=" + other);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(header(reply, "Content-Disposition"),
            "inline; filename=\"zip_MyDocsv2_" + other + ".zip\"");
  for (const std::string& left : ids) pollToEnd(left);
}

// Past the size limit the job fails; the download says why and forgets the job.
TEST_F(UserManagerZipTest, FolderOverTheSizeLimitFailsAndLeavesNoZip) {
  const fs::path folder = tree_ / "big";
  fs::create_directories(folder);
  writeFile(folder / "small.txt", "s");
  { std::ofstream(folder / "sparse.bin", std::ios::binary).put('x'); }
  fs::resize_file(folder / "sparse.bin", 1073741824ULL + 1);  // sparse: takes no disk
  const std::string id = startZip(folder);
  pollToEnd(id);
  EXPECT_EQ(bodyTo("downloadaszip", "id=" + id),
            envelope("download", 0, "Zip File Download Size of 1.00 GB Exceeded"));
  EXPECT_EQ(bodyTo("downloadaszip", "id=" + id), envelope("download", 0));
  EXPECT_FALSE(fs::exists(folder / ("Nelvor_Zip_" + id + ".zip")));
}

TEST_F(UserManagerZipTest, RefusalsAndMissingFields) {
  writeFile(tree_ / "private" / "p.txt", "p");
  writeFile(tree_ / "nelvor.db" / "n.txt", "n");
  addPathFilter("private");
  for (const fs::path& folder :
       {tree_ / "private", tree_ / "nelvor.db", tree_ / "x" / ".." / "private"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(bodyTo("startzip", "path=" + encoded(folder.string())), envelope("startzip", 0));
  }
  EXPECT_TRUE(fs::is_empty(tree_ / "private") == false);
  EXPECT_FALSE(fs::exists(tree_ / "private" / "Nelvor_Zip_"));

  const struct {
    const char* operation;
    const char* query;
    std::string answer;
  } kCases[] = {
      {"startzip", "", envelope("startzip", 0, "path parameter required!")},
      {"zipstatus", "", envelope("zipstatus", 0, "id of the zip task required!")},
      {"zipstatus", "id=", envelope("zipstatus", 1)},
      {"zipstatus", "id=123456789012345678", envelope("zipstatus", 1)},
      {"abandonzip", "", envelope("abandonzip", 0, "id of the zip task is required!")},
      {"abandonzip", "id=", envelope("abandonzip", 0, "id of the zip task is required!")},
      {"abandonzip", "id=123456789012345678", envelope("abandonzip", 1)},
      {"downloadaszip", "", envelope("download", 0)},
      {"downloadaszip", "id=123456789012345678", envelope("download", 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + "?" + c.query);
    EXPECT_EQ(bodyTo(c.operation, c.query), c.answer);
  }

  // Polls and downloads need the interface's source; start and abandon follow the guest gate.
  for (const char* operation : {"zipstatus", "downloadaszip", "startzip", "abandonzip"}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(bodyTo(operation, "id=1&path=x", 69, 100),
              envelope("AuthenticationFailed", 0, "Bad Source"));
  }
  EXPECT_EQ(bodyTo("startzip", "path=x", 70, 50), envelope("AuthenticationFailed", 0, "Bad Role"));
  EXPECT_EQ(answerOf(
                [] {
                  auto guest = makeRequest("startzip", 70, 30, "one");
                  setQuery(guest, "path=x");
                  return guest;
                }(),
                false),
            nullptr);
  EXPECT_EQ(share_.waitFor(1).size(), 1U);
}

// Abandoned while it may still run: a job the stop reached loses its zip and is no longer
// offered; one that had finished first keeps its zip and is still offered.
TEST_F(UserManagerZipTest, AbandonedJobIsOfferedOnlyWhenItsZipWasFinished) {
  const fs::path folder = tree_ / "many";
  for (int i = 0; i < 200; ++i) writeFile(folder / ("f" + std::to_string(i) + ".txt"), "data");
  const std::string id = startZip(folder);
  EXPECT_EQ(bodyTo("abandonzip", "id=" + id), envelope("abandonzip", 1));
  pollToEnd(id);
  const fs::path zip = folder / ("Nelvor_Zip_" + id + ".zip");
  auto answer = answerTo("downloadaszip", "id=" + id);
  ASSERT_NE(answer, nullptr);
  if (fs::exists(zip)) {
    EXPECT_EQ(header(answer, "SEND_FILE"), folder.string() + "\\Nelvor_Zip_" + id + ".zip");
  } else {
    EXPECT_EQ(bodyOf(answer), envelope("download", 0));
  }
}

// "abandonzip" after the job has finished leaves the zip to be fetched; the end of the send
// deletes it.
TEST_F(UserManagerZipTest, FinishedJobAbandonedIsStillDownloaded) {
  const fs::path folder = tree_ / "done";
  writeFile(folder / "a.txt", "alpha");
  const std::string id = startZip(folder);
  pollToEnd(id);
  const fs::path zip = folder / ("Nelvor_Zip_" + id + ".zip");
  ASSERT_TRUE(fs::exists(zip));
  EXPECT_EQ(bodyTo("abandonzip", "id=" + id), envelope("abandonzip", 1));
  EXPECT_TRUE(fs::exists(zip));

  auto reply = answerTo("downloadaszip", "id=" + id);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(header(reply, "SEND_FILE"), folder.string() + "\\Nelvor_Zip_" + id + ".zip");
  EXPECT_EQ(header(reply, "SEND_FILE_COMPLETE_SERVICE"), "UserManager");
  auto done = makeRequest("SEND_FILE_COMPLETE", 70, 100, "one");
  (*done)["HTTPRequest"]["FILEPATH"] = Data::VariantField(header(reply, "SEND_FILE"));
  EXPECT_EQ(answerOf(done, false), nullptr);
  EXPECT_FALSE(fs::exists(zip));
}

}  // namespace
}  // namespace Nelvor::System
