#include <Poco/File.h>
#include <Poco/NumberFormatter.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/data/exceptions.h"
#include "platform/data/records.h"
#include "platform/misc/singletons.h"
#include "platform/util/error_log.h"
#include "platform/util/helpers.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

using Data::AuthKey;
using Data::Message;
using Data::PeerID;

// On Windows the Windows form is the native one.
TEST(PathTest, WindowsFormsBecomeNative) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"approot\\logs\\errorlogs", "approot/logs/errorlogs"},
                {"C:\\Program Files\\x", "/c/Program Files/x"},
                {"\\\\host\\share\\p", "//host/share/p"},
                {"/already/native", "/already/native"},
                {"D:", "/d"}};
#ifdef _WIN32
  for (const auto& c : kCases) EXPECT_EQ(nativePath(c.in), c.in) << c.in;
#else
  for (const auto& c : kCases) EXPECT_EQ(nativePath(c.in), c.out) << c.in;
  // Drives under a scratch folder, and back.
  setDriveRoot("/tmp/t/");
  EXPECT_EQ(nativePath("C:\\x\\y"), "/tmp/t/c/x/y");
  EXPECT_EQ(nativePath("d:"), "/tmp/t/d");
  EXPECT_EQ(nativePath("\\\\host\\s"), "//host/s");
  setDriveRoot("");
  EXPECT_EQ(nativePath("C:\\x"), "/c/x");
#endif
  EXPECT_EQ(joinWindowsPath("a", "b"), "a\\b");
  EXPECT_EQ(joinWindowsPath("a\\", "b"), "a\\b");
}

TEST(ErrorLogTest, BinaryFormRoundTrip) {
  ErrorLog log("title", "detail");
  EXPECT_EQ(log.serializedSize(), 78u + 5 + 6);
  unsigned char bytes[] = {1, 2, 3};
  log.addErrorRecord("Message", "Message", bytes, 3, 0);
  log.addErrorRecord("none", "Message", nullptr, 9, 0);
  std::shared_ptr<Data::RawData> out;
  log.toRawData(out);
  EXPECT_EQ(out->getRemainingBytes(), out->getTotalBytes());
  ErrorLog back(out->getRawData(), out->getTotalBytes());
  EXPECT_EQ(back.getTitle(), "title");
  EXPECT_EQ(back.getDetail(), "detail");
  EXPECT_EQ(back.getId(), log.getId());
  EXPECT_EQ(back.getCreatedTime().timestamp().epochTime(), log.getCreatedTime().timestamp().epochTime());
  ASSERT_EQ(back.records().size(), 2u);
  EXPECT_EQ(back.records().front()->data->getTotalBytes(), 3u);
  EXPECT_EQ(back.records().back()->data, nullptr);

  auto wrong = std::make_shared<Data::RawData>(std::uint64_t{log.serializedSize() + 1});
  EXPECT_THROW(log.toRawData(wrong), ErrorLogSerializationFailed);
  std::vector<unsigned char> corrupt(out->getRawData(), out->getRawData() + out->getTotalBytes());
  corrupt[0] = 0;
  try {
    ErrorLog bad(corrupt.data(), corrupt.size());
    FAIL();
  } catch (const ErrorLogSerializationFailed& e) {
    EXPECT_EQ(e.message(), "Corrupt Message Data");
  }
  corrupt[0] = 0xDC;
  corrupt[4] = 2;
  try {
    ErrorLog bad(corrupt.data(), corrupt.size());
    FAIL();
  } catch (const ErrorLogSerializationFailed& e) {
    EXPECT_EQ(e.message(), "Bad ErrorLog Version");
  }
  EXPECT_THROW(ErrorLog(out->getRawData(), out->getTotalBytes() - 1), ErrorLogSerializationFailed);
}

TEST(ErrorLogTest, CommitKeepsTheNewestTwenty) {
  auto dir = std::filesystem::temp_directory_path() / ("hx_elog_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 25; ++i) {
    auto file = dir / ("Elog.old" + std::to_string(i));
    std::ofstream(file) << i;
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(100 - i));
  }
  ErrorLog log("t", "d");
  log.commit(dir.string());
  EXPECT_TRUE(log.isCommitted());
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 20);
  EXPECT_FALSE(std::filesystem::exists(dir / "Elog.old5"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Elog.old6"));
  ErrorLog::cleanErrorLogs(dir.string());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

#ifndef _WIN32  // a dangling symbolic link stands for the vanished log
TEST(ErrorLogTest, PruneSkipsALogThatVanishedAfterTheListing) {
  auto dir = std::filesystem::temp_directory_path() / ("hx_elog_gone_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 22; ++i) {
    auto file = dir / ("Elog.old" + std::to_string(i));
    std::ofstream(file) << i;
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(100 - i));
  }
  // Listed by name, gone by the time its date is read.
  std::error_code linked;
  std::filesystem::create_symlink(dir / "no-such-target", dir / "Elog.gone", linked);
  if (linked) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no symbolic links here: " << linked.message();
  }
  ErrorLog log("t", "d");
  EXPECT_NO_THROW(log.commit(dir.string()));
  EXPECT_TRUE(std::filesystem::exists(dir / ("Elog." + Poco::NumberFormatter::formatHex(log.getId(), 8))));
  EXPECT_FALSE(std::filesystem::exists(dir / "Elog.old2"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Elog.old3"));
  std::filesystem::remove_all(dir);
}

#endif

TEST(HelpersTest, AuthenticationAndIdentifiers) {
  auto m = std::make_shared<Message>();
  m->setAuthKey(AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_GUEST, AuthKey::AUTH_LOCATION_REMOTE, "Ctx"));
  EXPECT_TRUE(checkAuthentication(m, AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_ANONYMOUS, AuthKey::AUTH_LOCATION_REMOTE, ""));
  EXPECT_FALSE(checkAuthentication(m, AuthKey::AUTH_SOURCE_INTERNAL, AuthKey::AUTH_ROLE_ANONYMOUS, AuthKey::AUTH_LOCATION_REMOTE, ""));
  EXPECT_FALSE(checkAuthentication(m, AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_ANONYMOUS, AuthKey::AUTH_LOCATION_REMOTE, "ctx"));
  EXPECT_EQ(createUUIDFromString("abc").toString(), "90015098-3cd2-4fb0-d696-3f7d28e17f72");
  EXPECT_NE(generateUUID(), generateUUID());
  EXPECT_TRUE(compareVersions("1.0.0.10", "1.0.0.9", false));
  EXPECT_TRUE(compareVersions("1.0.0.9", "1.0.0.10", true));
  EXPECT_FALSE(compareVersions("1.0.0", "1.0.0.1", true));
}

TEST(HelpersTest, CleaningMarkup) {
  EXPECT_EQ(cleanHTML("&lt;script&gt;alert(1)&lt;/script&gt;", false), "alert(1)");
  EXPECT_EQ(cleanHTML("<b>x</b>", false), "<b>x</b>");
  EXPECT_EQ(cleanHTML("<SPAN>x</span>", true), "x");
  EXPECT_EQ(cleanHTML("<span>x</span>", false), "<span>x</span>");
  EXPECT_EQ(cleanHTML("<script src=a>", false), "<script src=a>");
  EXPECT_EQ(allowBROnly("line1<BR>line2"), "line1<br>line2");
}

TEST(HttpTest, ContentTypesAndEnvelope) {
  EXPECT_EQ(HTTP::getHTTPContentType("C:\\x\\photo.JPG"), "image/jpeg");
  EXPECT_EQ(HTTP::getHTTPContentType("noext"), "application/octet-stream");
  EXPECT_EQ(HTTP::getHTTPContentType("a.tif"), "application/octet-stream");
  EXPECT_EQ(HTTP::getHTTPContentType("a.xvid"), "video/x-divx");
  EXPECT_EQ(HTTP::getXMLResult("startzip", 1, "12345"),
            "<commands><command><type>startzip</type><result>1</result><message>12345</message></command></commands>");
  EXPECT_EQ(HTTP::escape("<&\t&#x41;"), "&lt;&amp;&#x09;&#x41;");
  std::string type, message;
  bool result = true;
  EXPECT_TRUE(HTTP::parseXMLResult(HTTP::getXMLResult("t", 2, "m&"), type, result, message));
  EXPECT_FALSE(result);
  EXPECT_EQ(message, "m&");
  EXPECT_FALSE(HTTP::parseXMLResult("<commands/>", type, result, message));
  // Nested far deeper than any envelope: not an envelope.
  std::string deep = "<commands><command>";
  for (int i = 0; i < 100000; ++i) deep += "<message>";
  EXPECT_FALSE(HTTP::parseXMLResult(deep, type, result, message));
}

TEST(MessageUtilTest, BuildersSpellTheStandardMessages) {
  auto plain = MessageUtil::createNewMessage("svc", "op");
  EXPECT_EQ(plain->getToService(), "svc");
  EXPECT_FALSE(plain->getAuthKey().isValid());
  EXPECT_EQ(plain->getVariantTable().rows().size(), 0u);

  auto event = MessageUtil::createNewEventMessage("E");
  EXPECT_EQ(event->getVariantTable().rows().size(), 1u);
  EXPECT_EQ((*event)["EventNotifierService"].getNumFields(), 1);
  EXPECT_TRUE(event->getAuthKey().isValid());

  auto timer = MessageUtil::createNewTimerStartMessage("s", "t", 1500, -1);
  EXPECT_EQ((*timer)["TimerService"]["Interval"].getUInt64(), 1500u);
  EXPECT_EQ((*timer)["TimerService"]["NumRepeats"].getInt(), -1);

  (*plain)["HTTPResponse"]["Cache-Control"] = Data::VariantField("no");
  MessageUtil::addHTTPResponse(plain, 404, "text/plain");
  EXPECT_EQ((*plain)["HTTPResponse"]["Status"].getInt(), 404);
  EXPECT_EQ((*plain)["HTTPResponse"]["Cache-Control"].getString(), "no");
}

TEST(MessageUtilTest, NetworkMessagesNeedAValidOwnPeer) {
  MessageUtil::setOwnPeerSource(nullptr);
  EXPECT_EQ(MessageUtil::createNewNetworkMessage("svc", "op", PeerID("b@10.0.0.1"), "me"), nullptr);
  MessageUtil::setOwnPeerSource([] { return PeerID("me@10.0.0.9"); });
  auto m = MessageUtil::createNewNetworkMessage("svc", "op", PeerID("b@10.0.0.1"), "me");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getFromPeerID().toString(), "me@10.0.0.9");

  auto wrapped = MessageUtil::prepareNetworkMessage(m, AuthKey::AUTH_ROLE_GUEST, "ctx");
  EXPECT_EQ(wrapped->getToService(), "CoreNetworkService");
  EXPECT_EQ(wrapped->getFromPeerID().toString(), "@");  // the inner message had its own
  EXPECT_EQ((*wrapped)["BootAuthentication"]["AuthRole"].getString(), "AUTH_ROLE_GUEST");
  EXPECT_EQ((*wrapped)["BootAuthentication"]["SEQNUM"].getUInt32(), m->getSeqNumber());
  Message inner(wrapped->getRawData(), wrapped->getRawDataLen());
  EXPECT_EQ(inner.getOperation(), "op");

  auto anonymous = MessageUtil::createNewMessage("svc", "op");
  auto wrapped2 = MessageUtil::prepareNetworkMessage(anonymous, AuthKey::AUTH_ROLE_OWNER, "");
  EXPECT_EQ(wrapped2->getFromPeerID().toString(), "me@10.0.0.9");
  MessageUtil::setOwnPeerSource(nullptr);
}

TEST(MessageUtilTest, PluginReplies) {
  auto request = MessageUtil::createNewMessage("x", "y");
  MessageUtil::addSyncProxy(request, "tok");
  auto icon = MessageUtil::createPluginIconMessage(request, "does\\not\\exist.png");
  EXPECT_EQ((*icon)["SyncProxyService"]["Token"].getString(), "tok");
  EXPECT_EQ((*icon)["HTTPResponse"]["Content-Type"].getString(), "text/html");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(icon->getRawData()), icon->getRawDataLen()),
            "Error: Cannot find file...");
  auto update = MessageUtil::createPluginUpdateMessage(request, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(update->getRawData()), update->getRawDataLen()),
            HTTP::getXMLResult("pluginupdate", true, ""));
}

TEST(SingletonsTest, OneObjectPerProcessAndAtomicFlags) {
  std::vector<Misc::Settings*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = Nelvor::Settings(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(Nelvor::AppAlertQueue(), Nelvor::AppAlertQueue());
  EXPECT_FALSE(Nelvor::RequestApplicationShutdown());
  std::thread([] { Nelvor::RequestApplicationShutdown(true); }).join();
  EXPECT_TRUE(Nelvor::RequestApplicationShutdown());
  Nelvor::RequestApplicationShutdown(false);
}

TEST(RecordsTest, MailAndProfile) {
  Data::Mail a(PeerID("a@h"), PeerID("b@h"), "hi", "2017-03-04 05:06:07", "new");
  Data::Mail b(PeerID("a@h"), PeerID("b@h"), "hi", "2017-03-04 05:06:07", "new");
  EXPECT_NE(a.getMessageID(), b.getMessageID());
  Poco::DateTime when = a.getDateTime();
  EXPECT_EQ(when.year(), 2017);
  EXPECT_EQ(when.second(), 7);
  Data::Profile profile;
  profile.setEmail("e");
  EXPECT_EQ(profile.getEmail(), "e");
  EXPECT_EQ(profile.getHint(), "");
  EXPECT_EQ(Data::AppExInfo().getPort(), 0);
}

}  // namespace
}  // namespace Nelvor::Util
