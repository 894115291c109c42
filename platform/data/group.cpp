/*
 * Creates and restores groups, answers password challenges for them, and packs a peer's membership
 * into one row. A new group gets its secrets from initNewGroup, while a stored one takes them from
 * its constructor arguments. The token methods hash a challenge followed by one of these secrets,
 * so two holders of the same secret arrive at the same token. Membership records keep peer and
 * status in m_data and leave the other keys to the base class.
 */
#include "platform/data/group.h"

#include <Poco/UUIDGenerator.h>

#include "platform/data/peer_id.h"
#include "platform/misc/profile_session.h"
#include "platform/util/checksums.h"
#include "platform/util/helpers.h"
#include "platform/util/readable_text.h"

namespace Nelvor::Data {

namespace {
std::string randomUUIDText() {
  return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}
}  // namespace

// The image is a zero-byte buffer, not a null pointer, so it can be dereferenced.
Group::Group() : m_image(std::make_shared<RawData>(std::uint64_t{0})) {}

Group::Group(const std::string& name, const std::string& description,
             const std::shared_ptr<RawData>& image, GroupType type)
    : m_groupName(name), m_description(description), m_image(image), m_groupType(type) {
  // Must run after the initializers because it branches on m_groupType.
  initNewGroup();
}

Group::Group(const Poco::UUID& id, const std::string& name, const std::string& description,
             const std::string& password, const std::shared_ptr<RawData>& image,
             const std::string& statusSet, GroupType type, const std::string& rootPassword,
             const std::string& rootSeed, const std::string& masterPassword)
    : m_groupId(id),
      m_groupName(name),
      m_description(description),
      m_password(password),
      m_image(image),
      m_statusSet(statusSet),
      m_groupType(type),
      m_rootPassword(rootPassword),
      m_rootSeed(rootSeed),
      m_masterPassword(masterPassword) {}

// The index is not checked and must lie between 0 and size minus 1; the reference returned points
// into the caller's vector.
const std::shared_ptr<Group>& Group::getFromCollection(
    const std::vector<std::shared_ptr<Group>>& groups, int index) {
  return groups[static_cast<size_t>(index)];
}

void Group::initNewGroup() {
  m_groupId = Util::generateUUID();
  m_password = randomUUIDText();
  // Clearing matters when a group that already holds root values is set up again after a switch to
  // another type.
  if (m_groupType != GROUP_TYPE_ROOT) {
    m_rootPassword.clear();
    m_rootSeed.clear();
    m_masterPassword = m_password;
    return;
  }
  // Both root values must be set before the master password, which is hashed from them.
  m_rootPassword = randomUUIDText();
  m_rootSeed = randomUUIDText();
  Misc::ProfileSession* session = Misc::activeProfileSession();
  m_masterPassword =
      generateMasterPassword(PeerID(session ? session->getPeerIDText() : std::string()));
}

// For other types the master password is a copy of the group password, so a new one here would
// leave the two different.
void Group::changePassword() {
  if (m_groupType == GROUP_TYPE_ROOT) m_password = randomUUIDText();
}

std::string Group::generateMasterPassword(const PeerID& peer) {
  if (m_groupType != GROUP_TYPE_ROOT) return m_password;
  // The parts are joined without separators, so whoever recomputes the hash must keep this order;
  // with generated values the peer's text starts after 36 + 36 = 72 characters.
  return Util::getSHA1Hash(m_rootSeed + m_rootPassword + peer.toString());
}

bool Group::generateGroupPasswordToken(const std::string& challenge, std::string& token) const {
  if (challenge.empty()) return false;
  token = Util::getSHA1Hash(challenge + m_password);
  return true;
}

// Derives the peer's master password anew, so no stored value per peer is needed; for types other
// than 0 the token equals that of generateGroupPasswordToken.
bool Group::generateGroupAdminPasswordToken(const PeerID& peer, const std::string& challenge,
                                            std::string& token) {
  if (challenge.empty()) return false;
  token = Util::getSHA1Hash(challenge + generateMasterPassword(peer));
  return true;
}

bool Group::getPasswordAdminToken(const std::string& challenge, std::string& token) const {
  if (challenge.empty()) return false;
  // In a new type 0 group the stored value belongs to the peer that was logged in at creation.
  token = Util::getSHA1Hash(challenge + m_masterPassword);
  return true;
}

GroupDataRecord::GroupDataRecord() = default;

GroupDataRecord::GroupDataRecord(const PeerID& peer, const std::string& memberStatus)
    : DataSyncRecord(Util::createUUIDFromString(peer.toString())) {
  m_data.setVariantField("PEERID", VariantField(peer.toString()));
  m_data.setVariantField("MEMBERSTATUS", VariantField(memberStatus));
}

GroupDataRecord::GroupDataRecord(const DataSync::DataSyncRecord& base, const PeerID& peer,
                                 const std::string& memberStatus)
    : DataSyncRecord(base) {
  // The record id comes from the base record and is not derived again, so base and peer must
  // already belong together.
  m_data.setVariantField("PEERID", VariantField(peer.toString()));
  m_data.setVariantField("MEMBERSTATUS", VariantField(memberStatus));
}

PeerID GroupDataRecord::getPeerID() { return PeerID(m_data["PEERID"].getString()); }

void GroupDataRecord::setPeerID(const PeerID& peer) {
  m_data.setVariantField("PEERID", VariantField(peer.toString()));
}

std::string GroupDataRecord::getMemberStatus() { return m_data["MEMBERSTATUS"].getString(); }

void GroupDataRecord::setMemberStatus(const std::string& memberStatus) {
  m_data.setVariantField("MEMBERSTATUS", VariantField(memberStatus));
}

std::shared_ptr<RawData> GroupDataRecord::toRawData() {
  VariantRow row = m_data;
  // The row is a copy, which keeps the base keys out of m_data; they must be in it before getSize
  // fixes the buffer's length.
  saveBase(row);
  auto raw = std::make_shared<RawData>(row.getSize());
  row.write(raw);
  raw->reset();
  return raw;
}

void GroupDataRecord::fromRawData(std::shared_ptr<RawData>& data) {
  VariantRow row;
  row.read(data);
  loadBase(row);
  // Just the two membership fields are taken over into m_data; the base keys have gone to
  // loadBase.
  m_data.setVariantField("PEERID",
                         VariantField(Util::sanitizeString(row["PEERID"].getString(), true)));
  m_data.setVariantField("MEMBERSTATUS", VariantField(row["MEMBERSTATUS"].getString()));
}

}  // namespace Nelvor::Data
