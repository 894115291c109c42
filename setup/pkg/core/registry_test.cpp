#include "setup/pkg/core/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "os/process_environment.h"
#include "os/testing/fake_registry_store.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

using os::RegistryValue;
using os::RegistryView;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : scoped_({.registry = &store_}) {}

  void Set(const std::string& key, const std::string& name, const RegistryValue& value,
           RegistryView view = RegistryView::k64) {
    auto k = store_.Create(key, view);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->Write(name, value));
  }

  os::testing::FakeRegistryStore store_;
  ScopedSystem scoped_;
};

TEST_F(RegistryTest, SubKeyDefaultValueSkipsNamesIgnoringCaseAndEmptyValues) {
  const std::vector<std::string> keys = {"SOFTWARE\\Ericsson\\Erlang",
                                         "SOFTWARE\\WOW6432Node\\Ericsson\\Erlang"};
  auto none = ReadSubKeyDefaultValue(keys, {"ErlSrv"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no matching subkey with a default value found");

  Set("SOFTWARE\\Ericsson\\Erlang\\erlsrv", "", RegistryValue::String("C:\\erlsrv"));
  EXPECT_FALSE(ReadSubKeyDefaultValue(keys, {"ErlSrv"}));
  Set("SOFTWARE\\Ericsson\\Erlang\\24.0", "", RegistryValue::String(""));
  Set("SOFTWARE\\Ericsson\\Erlang\\25.3", "other", RegistryValue::String("C:\\x"));
  EXPECT_FALSE(ReadSubKeyDefaultValue(keys, {"ErlSrv"}));
  // The 32-bit program's key is read as the path it is in the 64-bit view.
  Set("SOFTWARE\\Ericsson\\Erlang\\26.2", "", RegistryValue::ExpandString("%ProgramFiles%\\Erl"),
      RegistryView::k32);
  EXPECT_EQ(ReadSubKeyDefaultValue(keys, {"ErlSrv"}).value(), "%ProgramFiles%\\Erl");
  Set("SOFTWARE\\Ericsson\\Erlang\\27.0", "", RegistryValue::String("C:\\Program Files\\Erl"));
  EXPECT_EQ(ReadSubKeyDefaultValue(keys, {"ErlSrv"}).value(), "C:\\Program Files\\Erl");
}

TEST_F(RegistryTest, StringValuePassesOverEmptyAndOtherTypes) {
  const std::vector<std::string> keys = {"SOFTWARE\\A", "SOFTWARE\\B", "SOFTWARE\\C",
                                         "SOFTWARE\\D"};
  auto none = ReadStringValue(keys, "Install_Dir");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no \"Install_Dir\" value found in the given registry keys");
  Set("SOFTWARE\\B", "Install_Dir", RegistryValue::String(""));
  Set("SOFTWARE\\C", "Install_Dir", RegistryValue::Dword(7));
  Set("SOFTWARE\\D", "install_dir", RegistryValue::String("C:\\RabbitMQ Server"));
  EXPECT_EQ(ReadStringValue(keys, "Install_Dir").value(), "C:\\RabbitMQ Server");

  EXPECT_FALSE(IsServiceInstalled({"SOFTWARE\\A", "SOFTWARE\\E"}));
  EXPECT_TRUE(IsServiceInstalled({"SOFTWARE\\A", "software\\d"}));
}

TEST_F(RegistryTest, MachineEnvIsWrittenAndSetForChildren) {
  (void)os::UnsetProcessVariable("HX_SETUP_TEST_HOME");
  ASSERT_TRUE(SetMachineEnv("HX_SETUP_TEST_HOME", "C:\\Program Files\\Erl"));
  auto value = store_.ReadValue(os::kMachineEnvironmentKey, RegistryView::k64,
                                "HX_SETUP_TEST_HOME");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, RegistryValue::String("C:\\Program Files\\Erl"));
  EXPECT_STREQ(std::getenv("HX_SETUP_TEST_HOME"), "C:\\Program Files\\Erl");

  store_.SetReadOnly(true);
  auto refused = SetMachineEnv("HX_SETUP_TEST_HOME", "D:\\");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("open environment key: "))
      << refused.error().message();
  EXPECT_TRUE(hx::is(refused.error(), hx::kPermissionDenied));
  EXPECT_STREQ(std::getenv("HX_SETUP_TEST_HOME"), "C:\\Program Files\\Erl");
  (void)os::UnsetProcessVariable("HX_SETUP_TEST_HOME");
}

}  // namespace
}  // namespace hx::setup
