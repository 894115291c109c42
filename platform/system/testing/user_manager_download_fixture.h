// system/testing/user_manager_download_fixture.h: a started user manager with the owner's
// profile logged in, recording stand-ins for the share, sync and event services, a scratch tree
// for the files to send, and the whole answer message of a request (send-file replies have no
// body).
#pragma once

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/misc/singletons.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System::testing {

class UserManagerDownloadFixture : public UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    // The path filters of the path check are the process's user manager's; made before the
    // tested one, they read the tested one's logged-in profile.
    ASSERT_NE(Nelvor::UserManager(), nullptr);
    UserManagerOwnerFixture::SetUp();
    for (RecordingService* s : {&share_, &shareSync_, &events_})
      ASSERT_TRUE(s->startup(Nelvor::Dispatcher()));
    tree_ = dir_.path() / "files";
    std::filesystem::create_directories(tree_);
  }
  void TearDown() override {
    for (RecordingService* s : {&share_, &shareSync_, &events_}) s->shutdown();
    UserManagerOwnerFixture::TearDown();
  }

  // Adds a path filter to the logged-in profile; the path check applies it at once.
  static void addPathFilter(const std::string& filter) {
    ASSERT_GT(Nelvor::UserManager()->getPathFilterManager()->pathFilterAdd(filter), 0);
  }

  static std::string envelope(const std::string& type, int result,
                              const std::string& message = "") {
    return Util::HTTP::getXMLResult(type, result, message);
  }
  // The text percent-encoded as a form value.
  static std::string encoded(const std::string& text) {
    std::string out;
    Poco::URI::encode(text, "&=+%", out);
    return out;
  }

  static void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Posts the request (token "one") and returns its answer, or null when it got none. Answers
  // may overtake each other on the dispatcher: with `answered` the wait covers this one too.
  std::shared_ptr<Data::Message> answerOf(const std::shared_ptr<Data::Message>& request,
                                          bool answered = true) {
    const std::size_t before = sync_.received().size();
    exchange({request}, answered ? 1 : 0);
    auto all = sync_.received();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (tokenOf(all[i]) == "one") return all[i];
    }
    return nullptr;
  }

  static std::string header(const std::shared_ptr<Data::Message>& reply, const std::string& field) {
    Data::VariantTable& sections = reply->getVariantTable();
    if (!sections.hasRow("HTTPResponse") || !sections["HTTPResponse"].hasField(field))
      return "<none>";
    return sections["HTTPResponse"][field].getString();
  }

  RecordingService share_{"pelmora"};
  RecordingService shareSync_{"sync"};
  RecordingService events_{"EventNotifierService"};
  std::filesystem::path tree_;
};

}  // namespace Nelvor::System::testing
