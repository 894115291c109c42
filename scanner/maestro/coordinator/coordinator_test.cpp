#include <gtest/gtest.h>

#include "scanner/maestro/coordinator/coordinator.h"
#include "scanner/maestro/coordinator/etcd.h"

namespace hx::scanner::maestro {
namespace {

using namespace std::chrono_literals;

TEST(Command, JsonFormRoundTripsAnyBytes) {
  const std::string odd = std::string("n\xc3\xa9t\0\xff", 6);
  for (const std::string& id : {std::string("net-1"), std::string("ab"), std::string("a"),
                                std::string(), odd}) {
    for (auto kind : {NetworkCommand::Kind::kSpawn, NetworkCommand::Kind::kStop,
                      NetworkCommand::Kind::kReindex}) {
      NetworkCommand cmd{kind, id};
      auto back = DecodeCommand(EncodeCommand(cmd));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, cmd);
    }
  }
  EXPECT_EQ(EncodeCommand({NetworkCommand::Kind::kSpawn, "net-1"}),
            R"({"type":"spawn","data":"bmV0LTE="})");
}

TEST(Command, RejectsWhatItCannotRead) {
  auto unknown = DecodeCommand(R"({"type":"explode","data":"bmV0"})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(hx::is(unknown.error(), hx::kInvalidArgument));
  for (const char* bad : {"not json", R"({"type":"spawn","data":"***"})",
                          R"({"type":"spawn","data":"bmV0L"})", R"({"type":1})"}) {
    auto r = DecodeCommand(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(hx::is(r.error(), hx::kCorrupt)) << bad;
  }
}

TEST(NetworkText, LeavesThePasswordOut) {
  network::NetworkFolder f;
  f.set_network_id("n1");
  f.set_path("\\\\srv\\share");
  f.mutable_os_auth()->set_username("alice");
  f.mutable_os_auth()->set_password("hunter2-secret");
  f.mutable_os_auth()->set_domain("CORP");
  const std::string text = NetworkText(f);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(f.os_auth().password(), "hunter2-secret");  // the record itself is untouched
}

TEST(Ttl, WholeSecondsAtLeastOne) {
  EXPECT_EQ(TtlSeconds(1500ms), 1);
  EXPECT_EQ(TtlSeconds(400ms), 1);
  EXPECT_EQ(TtlSeconds(0s), 1);
  EXPECT_EQ(TtlSeconds(5s), 5);
  EXPECT_EQ(TtlSeconds(10900ms), 10);
}

}  // namespace
}  // namespace hx::scanner::maestro
