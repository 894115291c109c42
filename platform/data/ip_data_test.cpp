/*
 * Checks address rules in memory and in the profile database. The first test builds IPData entries
 * through Range and asks them about single addresses; the others go through the fixture's db_,
 * writing entries, reading them back by their allow or deny value and deleting them. Unreadable
 * rows and a closed database are covered too.
 */
#include "platform/data/ip_data.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Data {
namespace {

using Poco::Net::IPAddress;

// An empty end makes a one-address entry: the default IPAddress is the wildcard, which here means
// no end. The type text follows the family of start alone.
IPData Range(const std::string& start, const std::string& end, unsigned int allow = 1) {
  return IPData(IPAddress(start).family() == IPAddress::IPv4 ? "IPV4" : "IPV6", IPAddress(start),
                end.empty() ? IPAddress() : IPAddress(end), allow);
}

TEST(IPDataTest, SingleAddressesAndRanges) {
  IPData single = Range("10.0.0.5", "");
  EXPECT_TRUE(single.isIPAllowed(IPAddress("10.0.0.5")));
  EXPECT_FALSE(single.isIPAllowed(IPAddress("10.0.0.6")));

  IPData range = Range("10.0.0.1", "10.0.0.9", 0);
  for (const char* in : {"10.0.0.1", "10.0.0.5", "10.0.0.9"}) {
    EXPECT_TRUE(range.isIPBlocked(IPAddress(in))) << in;
  }
  for (const char* out : {"10.0.0.10", "10.0.0.0", "::ffff:10.0.0.5", "::1"}) {
    EXPECT_FALSE(range.isIPBlocked(IPAddress(out))) << out;
  }
  IPData six = Range("fe80::1", "fe80::ff");
  EXPECT_TRUE(six.isIPAllowed(IPAddress("fe80::10")));
  EXPECT_FALSE(six.isIPAllowed(IPAddress("10.0.0.5")));

  // Asking a deny entry whether it allows, or an allow entry whether it blocks, is a broken
  // precondition and not a false answer.
  EXPECT_THROW(range.isIPAllowed(IPAddress("10.0.0.5")), Poco::AssertionViolationException);
  EXPECT_THROW(single.isIPBlocked(IPAddress("10.0.0.5")), Poco::AssertionViolationException);
}

class IPListTest : public hx::testing::ProfileFixture {};

TEST_F(IPListTest, AddFindDeleteAndReadBack) {
  const IPData entry = Range("192.168.0.1", "192.168.0.50", 0);
  EXPECT_TRUE(db_.ipAuthRecordAdd(entry));
  EXPECT_FALSE(db_.ipAuthRecordAdd(entry));  // the same entry twice
  EXPECT_TRUE(db_.ipAuthRecordAdd(Range("10.1.1.1", "", 0)));
  EXPECT_TRUE(db_.ipAuthRecordAdd(Range("2001:db8::1", "", 1)));
  std::vector<IPData> deny;
  ASSERT_TRUE(db_.ipAuthRecordCollectionGet(deny, 0));
  ASSERT_EQ(deny.size(), 2u);
  EXPECT_EQ(deny[0].getIPEnd().toString(), "192.168.0.50");
  EXPECT_TRUE(deny[1].getIPEnd().isWildcard());
  EXPECT_TRUE(deny[1].isIPBlocked(IPAddress("10.1.1.1")));
  std::vector<IPData> allow;
  ASSERT_TRUE(db_.ipAuthRecordCollectionGet(allow, 1));
  ASSERT_EQ(allow.size(), 1u);
  EXPECT_EQ(allow[0].getIPType(), "IPV6");

  EXPECT_TRUE(db_.ipAuthRecordDelete(entry));
  EXPECT_FALSE(db_.ipAuthRecordDelete(entry));
}

TEST_F(IPListTest, BadRowsAreSkippedAndTheRestIsLoaded) {
  ASSERT_TRUE(db_.ipAuthRecordAdd(Range("10.0.0.1", "", 0)));
  {
    wxSQLite3Database raw;
    raw.Open(dir_.File("profile.db"), "profile password");
    // Three rows fail for different reasons: an unknown type, unparsable text and an IPv6 address
    // typed as IPV4. The good row comes last to show that loading goes on after them.
    raw.ExecuteUpdate(
        "insert into IPAUTHLIST (IPTYPE, IPSTART, IPEND, ALLOWDENY) values "
        "('IPV5', '1.2.3.4', '', 0), ('IPV4', 'not an address', '', 0), "
        "('IPV4', '::1', '', 0), ('IPV4', '10.0.0.2', '', 0);");
  }
  hx::testing::LogCapture log("UserManager");
  std::vector<IPData> deny;
  ASSERT_TRUE(db_.ipAuthRecordCollectionGet(deny, 0));
  ASSERT_EQ(deny.size(), 2u);
  EXPECT_EQ(deny[1].getIPStart().toString(), "10.0.0.2");
  EXPECT_EQ(log.Count("Unknown IP Type from IPAuthRecord Get"), 1);
  EXPECT_EQ(log.Lines().size(), 3u);  // one line per skipped row
}

TEST_F(IPListTest, ClosedDatabaseLeavesTheListAlone) {
  LogOut();
  // The list starts with one entry, so its size afterwards shows that a failed read does not clear
  // it.
  std::vector<IPData> out = {Range("1.1.1.1", "")};
  EXPECT_FALSE(db_.ipAuthRecordCollectionGet(out, 0));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(db_.ipAuthRecordAdd(Range("1.1.1.1", "")));
}

}  // namespace
}  // namespace Nelvor::Data
