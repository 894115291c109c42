#include "platform/data/exceptions.h"

#include <gtest/gtest.h>

#include "platform/data/raw_data.h"

namespace Nelvor {
namespace {

TEST(ExceptionTest, MessagesAndDisplayText) {
  auto raw = std::make_shared<Data::RawData>(std::uint64_t{1});
  StdBootException joined("a", "b", raw);
  EXPECT_EQ(joined.message(), "a: b");
  EXPECT_EQ(joined.rawData(), raw);
  EXPECT_EQ(StdBootException("a", "", raw).message(), "a");
  EXPECT_EQ(Data::MessageSerializationFailed("Invalid Buffer").displayText(),
            "Boot Message Failed to Be Serialized!: Invalid Buffer");
  EXPECT_EQ(Misc::SettingNotFound().displayText(), "Unable to find setting!");
  EXPECT_STREQ(Util::ErrorLogSerializationFailed().name(), "Error Log Failed to Be Serialized!");
}

TEST(ExceptionTest, CloneAndRethrowKeepTheClass) {
  auto raw = std::make_shared<Data::RawData>(std::uint64_t{1});
  Data::AuthKeyException cause("inner");
  Data::AuthKeyException outer("outer", cause);
  Data::AuthKeyException withData("data", raw);
  const Exception& base = outer;
  EXPECT_THROW(base.rethrow(), Data::AuthKeyException);
  std::unique_ptr<Exception> copy(base.clone());
  EXPECT_NE(dynamic_cast<Data::AuthKeyException*>(copy.get()), nullptr);
  EXPECT_EQ(copy->message(), "outer");
  ASSERT_NE(copy->nested(), nullptr);
  EXPECT_NE(copy->nested(), outer.nested());  // its own cause object
  EXPECT_EQ(copy->nested()->message(), "inner");
  Data::AuthKeyException assigned;
  assigned = withData;
  EXPECT_EQ(assigned.rawData(), raw);  // raw data is shared, not copied
}

}  // namespace
}  // namespace Nelvor
