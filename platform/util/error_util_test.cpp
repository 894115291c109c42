// ErrorUtil against the application's settings: the "EnableErrorLog" gate, the "Elog.*" files it
// writes into "ErrorLogRoot" and cleans there, and the masking of an attached message's secrets.
#include <Poco/NumberFormatter.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/message.h"
#include "platform/data/raw_data.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/util/error_log.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

class ErrorUtilTest : public hx::testing::AppRootFixture {
 protected:
  void TearDown() override {
    enable(true);
    AppRootFixture::TearDown();
  }
  static void enable(bool on) {
    Nelvor::Settings()->getConfigEx()->setValue("EnableErrorLog", Data::VariantField(on));
  }
  static fs::path folder() {
    return nativePath(Nelvor::Settings()->getSetting("ErrorLogRoot").getString());
  }
  // The names of the folder's files, in name order.
  static std::vector<std::string> files() {
    std::vector<std::string> names;
    if (!fs::exists(folder())) return names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A request as the event notifier meets it: secrets under several names and sections.
  static std::shared_ptr<Data::Message> request() {
    auto message = std::make_shared<Data::Message>("web", "EventNotifierService", "nosuchop");
    (*message)["HTTPRequest"]["Password"] = Data::VariantField("hunter22");
    (*message)["HTTPRequest"]["UserName"] = Data::VariantField("ann");
    (*message)["SyncProxyService"]["Token"] = Data::VariantField("tok-123456");
    (*message)["PROFILE"]["LKEY"] = Data::VariantField("k3y-value");
    (*message)["PROFILE"]["SecretAnswer"] = Data::VariantField("blue-sky");
    (*message)["Settings"]["signaturePassPhrase"] = Data::VariantField("phrase-x");
    (*message)["Settings"]["Count"] = Data::VariantField(5);
    return message;
  }
};

TEST_F(ErrorUtilTest, CommittedLogsAreFilesAndTheAttachedMessageKeepsNoSecret) {
  auto log = std::make_shared<ErrorLog>("Unknown Operation", "nosuchop");
  auto message = request();
  ErrorUtil::commitLogWithMessage(log, "EventNotifierService", message);

  const std::string name = "Elog." + Poco::NumberFormatter::formatHex(log->getId(), 8);
  ASSERT_EQ(files(), std::vector<std::string>{name});
  const std::string bytes = contents(folder() / name);
  for (const char* secret : {"hunter22", "tok-123456", "k3y-value", "blue-sky", "phrase-x"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  ErrorLog stored(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(stored.getTitle(), "Unknown Operation");
  EXPECT_TRUE(stored.isCommitted());
  ASSERT_EQ(stored.records().size(), 1u);
  const auto& record = *stored.records().front();
  EXPECT_EQ(record.source, "EventNotifierService");
  EXPECT_EQ(record.dataType, "Message");
  EXPECT_EQ(record.code, ErrorLog::kMessageCode);
  ASSERT_NE(record.data, nullptr);
  Data::Message back(record.data->getRawData(), record.data->getTotalBytes());
  EXPECT_EQ(back.getOperation(), "nosuchop");
  const struct {
    const char* section;
    const char* field;
  } kMasked[] = {{"HTTPRequest", "Password"}, {"SyncProxyService", "Token"}, {"PROFILE", "LKEY"},
                 {"PROFILE", "SecretAnswer"}, {"Settings", "signaturePassPhrase"}};
  for (const auto& m : kMasked) {
    EXPECT_EQ(back[m.section][m.field].getString(), Misc::kMaskedValue) << m.field;
  }
  EXPECT_EQ(back["HTTPRequest"]["UserName"].getString(), "ann");
  EXPECT_EQ(back["Settings"]["Count"].getInt(), 5);
  // The caller's message is left as it was.
  EXPECT_EQ((*message)["HTTPRequest"]["Password"].getString(), "hunter22");

  // A plain commit writes its file too; cleaning takes the error logs and nothing else.
  ErrorLog plain("GroupDataStoreSave Failed", "");
  ErrorUtil::commitLog(plain);
  std::ofstream(folder() / "notes.txt") << "kept";
  EXPECT_EQ(files().size(), 3u);
  ErrorUtil::cleanErrorLogs();
  EXPECT_EQ(files(), std::vector<std::string>{"notes.txt"});
}

TEST_F(ErrorUtilTest, DisabledErrorLogsTouchNothing) {
  fs::create_directories(folder());
  std::ofstream(folder() / "Elog.00000001") << "earlier";
  enable(false);

  auto log = std::make_shared<ErrorLog>("Unknown Operation", "nosuchop");
  auto message = request();
  ErrorUtil::commitLogWithMessage(log, "EventNotifierService", message);
  EXPECT_TRUE(log->records().empty());
  EXPECT_FALSE(log->isCommitted());
  ErrorUtil::commitLog(log);
  EXPECT_FALSE(log->isCommitted());
  ErrorUtil::cleanErrorLogs();
  EXPECT_EQ(files(), std::vector<std::string>{"Elog.00000001"});

  enable(true);
  ErrorUtil::cleanErrorLogs();
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace Nelvor::Util
