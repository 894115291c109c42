/*
 * Checks the name conversions and the context rule of AuthKey, then the parsing and printing of
 * PeerID text. The cases build small values directly and share no state, so their order does not
 * matter.
 */
#include "platform/data/auth_key.h"

#include <gtest/gtest.h>

#include "platform/data/exceptions.h"
#include "platform/data/peer_id.h"

namespace Nelvor::Data {
namespace {

TEST(AuthKeyTest, NamesConvertBothWays) {
  // Plain numbers instead of enum names make the test fail when an enum value changes.
  const struct {
    int value;
    const char* name;
  } kSources[] = {{100, "AUTH_SOURCE_INTERNAL"}, {70, "AUTH_SOURCE_UI"}, {50, "AUTH_SOURCE_NETWORK"}, {0, "AUTH_SOURCE_UNKNOWN"}},
    kRoles[] = {{100, "AUTH_ROLE_OWNER"}, {51, "AUTH_ROLE_GROUP_ADMIN"}, {50, "AUTH_ROLE_GROUP"}, {30, "AUTH_ROLE_GUEST"}, {0, "AUTH_ROLE_ANONYMOUS"}},
    kLocations[] = {{100, "AUTH_LOCATION_LOCAL"}, {70, "AUTH_LOCATION_TRUSTED"}, {0, "AUTH_LOCATION_REMOTE"}};
  for (const auto& c : kSources) {
    EXPECT_EQ(AuthKey::authSourceAsString(static_cast<AuthKey::AuthSource>(c.value)), c.name);
    EXPECT_EQ(AuthKey::authSourceFromString(c.name), c.value);
  }
  for (const auto& c : kRoles) {
    EXPECT_EQ(AuthKey::authRoleAsString(static_cast<AuthKey::AuthRole>(c.value)), c.name);
    EXPECT_EQ(AuthKey::authRoleFromString(c.name), c.value);
  }
  for (const auto& c : kLocations) {
    EXPECT_EQ(AuthKey::authLocationAsString(static_cast<AuthKey::AuthLocation>(c.value)), c.name);
    EXPECT_EQ(AuthKey::authLocationFromString(c.name), c.value);
  }
  // 42 lies between guest (30) and group (50) but is not rounded to either; without an entry it
  // reads as the 0 role.
  EXPECT_EQ(AuthKey::authRoleAsString(static_cast<AuthKey::AuthRole>(42)), "AUTH_ROLE_ANONYMOUS");
  // Lower case matches no name, so the answer is 0 and not 100.
  EXPECT_EQ(AuthKey::authRoleFromString("auth_role_owner"), 0);
}

TEST(AuthKeyTest, GroupRolesNeedAContext) {
  EXPECT_THROW(AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_GROUP, AuthKey::AUTH_LOCATION_LOCAL, ""),
               AuthKeyException);
  // The same empty context is accepted here, since guest is not a group role.
  EXPECT_TRUE(AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_GUEST, AuthKey::AUTH_LOCATION_LOCAL, "").isValid());
  EXPECT_TRUE(AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_GROUP, AuthKey::AUTH_LOCATION_LOCAL, "g").isValid());
  EXPECT_FALSE(AuthKey().isValid());
}

TEST(PeerIDTest, TextFormParts) {
  PeerID peer("Alice~Laptop@NAS1");
  EXPECT_EQ(peer.getIdText(), "alice~laptop");
  EXPECT_EQ(peer.getFirstIdPart(), "alice");
  EXPECT_EQ(peer.getAddress(), "nas1");
  // The text gave no port, so 24465 is filled in; getAddress leaves it out.
  EXPECT_EQ(peer.getAddressWithPort(), "nas1:24465");
  EXPECT_EQ(peer.toString(), "alice~laptop@nas1");

  PeerID numeric("bob@10.0.0.5:9000");
  EXPECT_EQ(numeric.getAddressWithPort(), "10.0.0.5:9000");
  EXPECT_TRUE(numeric.isValid());

  // With no @ or more than one, both parts stay empty and only the separator is printed.
  for (const char* text : {"bob", "a@b@c", ""}) {
    PeerID bad(text);
    EXPECT_FALSE(bad.isValid()) << text;
    EXPECT_EQ(bad.toString(), "@") << text;
  }
  // One @ with nothing after it keeps the id part, yet the peer is not valid.
  PeerID noAddress("bob@");
  EXPECT_FALSE(noAddress.isValid());
  EXPECT_EQ(noAddress.toString(), "bob@");
  EXPECT_FALSE(PeerID("x@fe80::1:2").isValid());
  EXPECT_FALSE(PeerID("x~y~z@host").isValid());
  EXPECT_EQ(PeerID("A@B").compare(PeerID("a@b")), 0);
  EXPECT_EQ(PeerID().compare(PeerID("@")), 0);
}

}  // namespace
}  // namespace Nelvor::Data
