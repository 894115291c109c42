// data/group.h: a group of peers sharing a group password, and its membership record.
//
// Type-0 groups carry root secrets: a root password, a root seed and a master password derived
// from them and the creating peer; for other types the root values are empty and the master
// password is the group password. Generated passwords are random UUID texts (36 characters);
// the master password and the tokens are lower-case SHA-1 hex (40 characters). A value class
// (copies share the image); one thread at a time.
#pragma once

#include <Poco/UUID.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/raw_data.h"
#include "platform/data/variant.h"
#include "platform/datasync/data_sync_record.h"

namespace Nelvor::Data {

class PeerID;

class Group {
 public:
  enum GroupType { GROUP_TYPE_ROOT = 0, GROUP_TYPE_SHARED = 1 };

  // Null id, empty texts, an empty image, type 0.
  Group();
  // A new group: stores these and runs initNewGroup.
  Group(const std::string& name, const std::string& description,
        const std::shared_ptr<RawData>& image, GroupType type);
  // A group as stored.
  Group(const Poco::UUID& id, const std::string& name, const std::string& description,
        const std::string& password, const std::shared_ptr<RawData>& image,
        const std::string& statusSet, GroupType type, const std::string& rootPassword,
        const std::string& rootSeed, const std::string& masterPassword);

  Poco::UUID getGroupID() const { return m_groupId; }
  const std::string& getGroupName() const { return m_groupName; }
  const std::string& getDescription() const { return m_description; }
  const std::string& getPassword() const { return m_password; }
  const std::shared_ptr<RawData>& getImage() const { return m_image; }
  const std::string& getStatusSet() const { return m_statusSet; }
  GroupType getGroupType() const { return m_groupType; }
  const std::string& getRootPassword() const { return m_rootPassword; }
  const std::string& getRootSeed() const { return m_rootSeed; }
  const std::string& getMasterPassword() const { return m_masterPassword; }
  void setGroupID(const Poco::UUID& id) { m_groupId = id; }
  void setGroupName(const std::string& name) { m_groupName = name; }
  void setDescription(const std::string& description) { m_description = description; }
  void setPassword(const std::string& password) { m_password = password; }
  void setImage(const std::shared_ptr<RawData>& image) { m_image = image; }
  void setStatusSet(const std::string& statusSet) { m_statusSet = statusSet; }
  void setGroupType(GroupType type) { m_groupType = type; }
  void setRootPassword(const std::string& rootPassword) { m_rootPassword = rootPassword; }
  void setRootSeed(const std::string& rootSeed) { m_rootSeed = rootSeed; }

  static const std::shared_ptr<Group>& getFromCollection(
      const std::vector<std::shared_ptr<Group>>& groups, int index);

  // A fresh id and password; for type 0 also root secrets and the master password of the
  // logged-in profile's peer.
  void initNewGroup();
  // Type 0 only: a new group password (root values and master password kept).
  void changePassword();
  // Type 0: SHA-1 hex of root seed + root password + the peer's text; else the password.
  std::string generateMasterPassword(const PeerID& peer);
  // Each: false with `token` untouched for an empty challenge; else SHA-1 hex of the challenge
  // followed by the group password / the peer's master password / the stored master password.
  bool generateGroupPasswordToken(const std::string& challenge, std::string& token) const;
  bool generateGroupAdminPasswordToken(const PeerID& peer, const std::string& challenge,
                                       std::string& token);
  bool getPasswordAdminToken(const std::string& challenge, std::string& token) const;

 private:
  Poco::UUID m_groupId;
  std::string m_groupName;
  std::string m_description;
  std::string m_password;
  std::shared_ptr<RawData> m_image;
  std::string m_statusSet;
  GroupType m_groupType = GROUP_TYPE_ROOT;
  std::string m_rootPassword;
  std::string m_rootSeed;
  std::string m_masterPassword;
};

// A peer's membership of a group: a data-sync record whose id is derived from the peer's text
// (Util::createUUIDFromString), so one group's store holds at most one record per peer.
class GroupDataRecord : public DataSync::DataSyncRecord {
 public:
  GroupDataRecord();
  GroupDataRecord(const PeerID& peer, const std::string& memberStatus);
  GroupDataRecord(const DataSync::DataSyncRecord& base, const PeerID& peer,
                  const std::string& memberStatus);

  PeerID getPeerID();
  void setPeerID(const PeerID& peer);
  std::string getMemberStatus();
  void setMemberStatus(const std::string& memberStatus);

  // One VariantRow with "PEERID", "MEMBERSTATUS" and the base keys, in its binary form.
  std::shared_ptr<RawData> toRawData() override;
  // Reads such a row; the peer text is cleaned (Util::sanitizeString with escaping).
  void fromRawData(std::shared_ptr<RawData>& data) override;

 private:
  VariantRow m_data;
};

}  // namespace Nelvor::Data
