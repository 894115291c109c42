// "downloadfile" and "SEND_FILE_COMPLETE" through the user manager's queue on the real
// dispatcher: the send-file reply, the 404 answer, the guest hand-over to the share and sync
// services, the download event and the header texts.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/system/testing/user_manager_download_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using testing::bodyOf;
using testing::makeRequest;
using testing::setQuery;

// These tests build a request, post it with answerOf and check the answer's headers or its
// envelope body. Where no answer is due, answerOf is called with false, and handed-over requests
// and download events are then looked for in share_, shareSync_ and events_. Those recorders keep
// what they received for the length of a test, so the counts passed to waitFor are running totals,
// not the number since the last check. Files are written under tree_ first, since a path that does
// not exist would be answered with a 404.
class UserManagerDownloadsTest : public testing::UserManagerDownloadFixture {
 protected:
  // The query is set as given, so callers must pass values through encoded() themselves. Source 70
  // and role 100 are accepted for a download; the guest test shows source 69 being refused with
  // "Bad Source" and role 50 with "Bad Role".
  std::shared_ptr<Data::Message> download(const std::string& query, int role = 100) {
    auto request = makeRequest("downloadfile", 70, role, "one");
    setQuery(request, query);
    return request;
  }
  // Meant for envelope answers. The send-file reply is expected to carry no "Status" header, so
  // the tests look at its "SEND_FILE" header instead.
  static int status(const std::shared_ptr<Data::Message>& answer) {
    return (*answer)["HTTPResponse"]["Status"].getInt();
  }
};

TEST_F(UserManagerDownloadsTest, OwnerGetsSendFileReplyAndTheAppHearsOfIt) {
  const fs::path file = tree_ / "report.txt";
  writeFile(file, "hello");
  // Only the MSIE agent gets the offered name percent-encoded: the space becomes %20 and the
  // parentheses %28 and %29. The Firefox agent, and a request with no agent at all, get the name
  // as it was sent.
  const struct {
    const char* agent;
    const char* name;
    const char* offered;
  } kCases[] = {
      {"Mozilla/4.0 (compatible; MSIE 8.0)", "a b(1).txt", "a%20b%281%29.txt"},
      {"Mozilla/5.0 Firefox", "a b(1).txt", "a b(1).txt"},
      {nullptr, "r.txt", "r.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The parameter is spelled "FileName" here and "filename" further down; both spellings must be
    // understood.
    auto request = download("filepath=" + encoded(file.string()) + "&FileName=" + encoded(c.name) +
                            "&disposition=attachment&app=photos");
    if (c.agent) (*request)["HTTPRequest"]["HTTPUserAgent"] = Data::VariantField(c.agent);
    auto reply = answerOf(request);
    ASSERT_NE(reply, nullptr);
    // The reply has no file bytes of its own. It names the file in "SEND_FILE" and leaves the
    // reading to whoever sends the response.
    EXPECT_EQ(reply->getRawDataLen(), 0U);
    EXPECT_EQ(header(reply, "SEND_FILE"), file.string());
    EXPECT_EQ(header(reply, "Content-Disposition"),
              std::string("attachment; filename=\"") + c.offered + "\"");
    // The type is derived from the file's name on disk; the offered names also end in .txt, so
    // they would lead to the same type.
    EXPECT_EQ(header(reply, "Content-Type"), Util::HTTP::getHTTPContentType("report.txt"));
    // An ordinary file names no completion service, so no completion message is asked for once it
    // has been sent.
    EXPECT_EQ(header(reply, "SEND_FILE_COMPLETE_SERVICE"), "<none>");
    EXPECT_EQ(header(reply, "Status"), "<none>");
  }
  // Three requests with app=photos make three events, one for each pass of the loop.
  auto events = events_.waitFor(3);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ((*events[0])["EventNotifierService"]["EventName"].getString(), "FILE_DOWNLOAD_STARTED");
  EXPECT_EQ((*events[0])["MS_FILE"]["S_APP"].getString(), "photos");
  EXPECT_EQ((*events[0])["MS_FILE"]["S_PATH"].getString(), file.string());

  // Without "app" nothing is announced; with an empty one the announcement has an empty app.
  auto plain = answerOf(download("filepath=" + encoded(file.string()) + "&filename=r.txt"));
  ASSERT_NE(plain, nullptr);
  // With no disposition in the query the header falls back to "inline".
  EXPECT_EQ(header(plain, "Content-Disposition"), "inline; filename=\"r.txt\"");
  ASSERT_NE(answerOf(download("filepath=" + encoded(file.string()) + "&filename=r.txt&app=")),
            nullptr);
  // The total is four: three from the loop, none from the request without "app" and one from the
  // request with an empty "app".
  events = events_.waitFor(4);
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ((*events[3])["MS_FILE"]["S_APP"].getString(), "");
}

// A name or disposition from the request cannot add header lines or end the quoted name.
TEST_F(UserManagerDownloadsTest, HeaderTextsLoseControlCharactersAndQuotes) {
  const fs::path file = tree_ / "r.txt";
  writeFile(file, "x");
  // Both values are encoded so that the line breaks and quotes get through query parsing and reach
  // the header code. There the CR, the LF and the inner quotes are dropped and the rest stays:
  // "attachment", CR, LF, "Location: /evil" turns into "attachmentLocation: /evil".
  auto reply = answerOf(download("filepath=" + encoded(file.string()) +
                                 "&filename=" + encoded("a\r\nSet-Cookie: s=1\"; x=\".txt") +
                                 "&disposition=" + encoded("attachment\r\nLocation: /evil")));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(header(reply, "Content-Disposition"),
            "attachmentLocation: /evil; filename=\"aSet-Cookie: s=1; x=.txt\"");
}

TEST_F(UserManagerDownloadsTest, MissingFilteredAndPlatformFilesAreAnsweredAsFailures) {
  writeFile(tree_ / "private" / "p.txt", "secret");
  writeFile(tree_ / "profile.db", "data");
  addPathFilter("private");
  const std::string filtered = encoded((tree_ / "private" / "p.txt").string());
  const std::string notFound = envelope("download", 0, "File not Found");
  // An absent file, a directory and a filtered path give 404. Only app=sync lifts the filter; an
  // empty app or "photos" does not, and neither does app=sync when the path contains a ".." piece.
  // An empty file name, a missing path and profile.db give status 200 with result 0 and no text.
  const struct {
    std::string query;
    int status;  // 0: the send-file reply
    std::string body;
  } kCases[] = {
      {"filepath=" + encoded((tree_ / "absent.txt").string()) + "&filename=a.txt", 404, notFound},
      {"filepath=" + encoded(tree_.string()) + "&filename=a.txt", 404, notFound},
      {"filepath=" + filtered + "&filename=p.txt", 404, notFound},
      {"filepath=" + filtered + "&filename=p.txt&app=", 404, notFound},
      {"filepath=" + filtered + "&filename=p.txt&app=photos", 404, notFound},
      {"filepath=" + filtered + "&filename=p.txt&app=sync", 0, ""},
      {"filepath=" + encoded((tree_ / "a..b" / ".." / "private" / "p.txt").string()) +
           "&filename=p.txt&app=sync",
       404, notFound},
      {"filepath=" + filtered + "&filename=", 200, envelope("download", 0)},
      {"filename=p.txt", 200, envelope("download", 0)},
      {"filepath=" + encoded((tree_ / "profile.db").string()) + "&filename=p.db", 200,
       envelope("download", 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    auto answer = answerOf(download(c.query));
    ASSERT_NE(answer, nullptr);
    if (c.status == 0) {
      // The expected path is fixed because a single row has status 0, the filtered file asked for
      // with app=sync. Another such row for a different file would need its own expected path.
      EXPECT_EQ(header(answer, "SEND_FILE"), (tree_ / "private" / "p.txt").string());
      continue;
    }
    EXPECT_EQ(status(answer), c.status);
    EXPECT_EQ(bodyOf(answer), c.body);
    EXPECT_EQ(answer->getFromService(), "UserManager");
  }
}

// The path filter is tested on the path's normal form: a "." piece or a doubled separator does
// not lead around it.
TEST_F(UserManagerDownloadsTest, PathFilterSeesTheNormalFormOfThePath) {
  writeFile(tree_ / "private" / "p.txt", "secret");
  // The filter is written with a backslash but has to match paths written with slashes, so the
  // separator must not matter on either side.
  addPathFilter("files\\private");
  const std::string files = tree_.string();
  // The four spellings name the same file: plain, with a "." piece, with a doubled separator, and
  // with backslashes plus a "." piece.
  for (const std::string& path :
       {files + "/private/p.txt", files + "/./private/p.txt", files + "//private/p.txt",
        files + "\\.\\private\\p.txt"}) {
    SCOPED_TRACE(path);
    auto answer = answerOf(download("filepath=" + encoded(path) + "&filename=p.txt"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(status(answer), 404);
    // The refusal must not carry the file's path either.
    EXPECT_EQ(header(answer, "SEND_FILE"), "<none>");
  }
}

TEST_F(UserManagerDownloadsTest, GuestsGoToTheirApplicationUntilVouchedFor) {
  const fs::path file = tree_ / "g.txt";
  writeFile(file, "g");
  const std::string query = "filepath=" + encoded(file.string()) + "&filename=g.txt";

  // Each role sends one request with app=sync and one without, so after both passes the sync and
  // share recorders hold two requests each.
  for (int role : {30, 0}) {
    SCOPED_TRACE(role);
    auto toSync = download(query + "&app=sync", role);
    EXPECT_EQ(answerOf(toSync, false), nullptr);
    auto toShare = download(query, role);
    EXPECT_EQ(answerOf(toShare, false), nullptr);
  }
  auto synced = shareSync_.waitFor(2);
  ASSERT_EQ(synced.size(), 2U);
  EXPECT_EQ(synced[0]->getToService(), "sync");
  // The query must arrive unchanged, since the receiving service reads its parameters from it
  // again.
  EXPECT_EQ((*synced[0])["HTTPRequest"]["HTTPRequest"].getString(), query + "&app=sync");
  EXPECT_EQ(share_.waitFor(2).size(), 2U);

  // The pass decides: 0 is refused, any other value is served like the owner.
  auto refused = download(query + "&app=sync", 30);
  (*refused)["GUESTACCESS"]["ALLOW"] = Data::VariantField(0);
  auto answer = answerOf(refused);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(bodyOf(answer), envelope("AuthenticationFailed", 0, "Bad Role"));
  auto vouched = download(query + "&app=sync", 30);
  (*vouched)["GUESTACCESS"]["ALLOW"] = Data::VariantField(1);
  answer = answerOf(vouched);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(header(answer, "SEND_FILE"), file.string());

  // Other roles below the owner's are refused; a low source is refused first.
  answer = answerOf(download(query, 50));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(bodyOf(answer), envelope("AuthenticationFailed", 0, "Bad Role"));
  // The role is the owner's, so the source, one below 70, is the only thing that can cause this
  // refusal.
  auto outside = makeRequest("downloadfile", 69, 100, "one");
  setQuery(outside, query);
  answer = answerOf(outside);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(bodyOf(answer), envelope("AuthenticationFailed", 0, "Bad Source"));
  // Still the two from the loop: a request that carries a pass is decided here and not handed
  // over, whether it is refused or served.
  EXPECT_EQ(shareSync_.received().size(), 2U);
}

// The completion deletes only a zip that a send-file reply of this service offered.
TEST_F(UserManagerDownloadsTest, SendFileCompleteLeavesFilesItDidNotOffer) {
  // The name looks like an offered zip, but no reply in this test offered it, so the name alone
  // must not be enough.
  const fs::path zip = tree_ / "Nelvor_Zip_1.zip";
  // The path text contains "Nelvor_Zip_", yet it resolves to report.doc. A search for that text
  // anywhere in the path would pick the wrong file.
  const fs::path other = tree_ / "Nelvor_Zip_" / ".." / "report.doc";
  writeFile(zip, "z");
  writeFile(tree_ / "report.doc", "r");
  for (const fs::path& path : {zip, other}) {
    auto request = makeRequest("SEND_FILE_COMPLETE", 70, 100, "one");
    (*request)["HTTPRequest"]["FILEPATH"] = Data::VariantField(path.string());
    // The owner's completion gets no answer even when nothing is deleted.
    EXPECT_EQ(answerOf(request, false), nullptr);
  }
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_TRUE(fs::exists(tree_ / "report.doc"));

  // Unlike the owner's silent completion, a guest's is answered with a refusal.
  auto guest = makeRequest("SEND_FILE_COMPLETE", 70, 30, "one");
  (*guest)["HTTPRequest"]["FILEPATH"] = Data::VariantField(zip.string());
  auto answer = answerOf(guest);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(bodyOf(answer), envelope("AuthenticationFailed", 0, "Bad Role"));
}

}  // namespace
}  // namespace Nelvor::System
