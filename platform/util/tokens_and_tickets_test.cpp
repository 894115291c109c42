#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <regex>

#include "platform/util/single_user_box_office.h"
#include "platform/util/valid_token_manager.h"

namespace Nelvor::Util {
namespace {

TEST(ValidTokenManagerTest, TokensAreRandomUuidsValidUntilCancelled) {
  ValidTokenManager tokens;
  const std::string first = tokens.getToken();
  const std::string second = tokens.getToken();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_TRUE(tokens.isTokenValid(first));
  EXPECT_TRUE(tokens.isTokenValid(second));
  EXPECT_FALSE(tokens.isTokenValid(""));
  EXPECT_FALSE(tokens.isTokenValid("00000000-0000-4000-8000-000000000000"));

  tokens.cancelToken(first);
  EXPECT_FALSE(tokens.isTokenValid(first));
  tokens.cancelToken(first);
  tokens.cancelToken("never-issued");
  EXPECT_TRUE(tokens.isTokenValid(second));

  // Each manager honours only its own tokens.
  ValidTokenManager other;
  EXPECT_FALSE(other.isTokenValid(second));
}

TEST(ValidTokenManagerTest, ALifetimeCountsFromTheIssueAndIsNotProlongedByChecks) {
  ValidTokenManager tokens(1);
  const std::string token = tokens.getToken();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(tokens.isTokenValid(token));
    Poco::Thread::sleep(100);
  }
  Poco::Thread::sleep(450);  // 1.05 s after the issue
  EXPECT_FALSE(tokens.isTokenValid(token));
  tokens.cancelToken(token);  // expired: left alone, no error
  EXPECT_TRUE(tokens.isTokenValid(tokens.getToken()));
}

TEST(ValidTokenManagerTest, ALifetimeOfZeroIsRefused) {
  try {
    ValidTokenManager tokens(0);
    FAIL() << "constructed";
  } catch (const Poco::InvalidArgumentException& e) {
    EXPECT_EQ(e.message(), "expireTime must be at least 25 ms");
  }
  EXPECT_THROW(ValidTokenManager(-3), Poco::InvalidArgumentException);
  EXPECT_NO_THROW(ValidTokenManager(2147483));
}

// Starts at a given ticket, to reach the end of the numbers.
class BoxOfficeAt : public SingleUserBoxOffice {
 public:
  explicit BoxOfficeAt(std::int32_t start) { ticket = start; }
};

TEST(SingleUserBoxOfficeTest, OnlyTheLatestTicketIsHonoured) {
  SingleUserBoxOffice office;
  EXPECT_TRUE(office.isTicketValid(0));
  EXPECT_FALSE(office.isTicketValid(1));
  EXPECT_EQ(office.getTicket(), 1);
  EXPECT_EQ(office.getTicket(), 2);
  EXPECT_TRUE(office.isTicketValid(2));
  EXPECT_FALSE(office.isTicketValid(1));

  SingleUserBoxOffice other;
  EXPECT_EQ(other.getTicket(), 1);
  EXPECT_TRUE(office.isTicketValid(2));

  BoxOfficeAt end(SingleUserBoxOffice::kLastTicket - 1);
  EXPECT_EQ(end.getTicket(), 2147478647);
  EXPECT_EQ(end.getTicket(), 1);
  EXPECT_TRUE(end.isTicketValid(1));
}

}  // namespace
}  // namespace Nelvor::Util
