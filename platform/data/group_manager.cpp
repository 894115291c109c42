/*
 * Puts a log-in check in front of the profile database's group calls and adds the membership
 * logic. Creating a group stores it first and then enters the profile's own peer through
 * addPeerToGroup. That method loads the group's memberships into a local store, changes one record
 * and saves the store, so no change lasts before the save.
 */
#include "platform/data/group_manager.h"

#include <Poco/Bugcheck.h>
#include <Poco/Logger.h>

#include "platform/data/peer_id.h"
#include "platform/datasync/data_sync_store.h"
#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"
#include "platform/util/helpers.h"

namespace Nelvor::Data {

using Misc::activeConfigDb;
using Misc::isProfileLoggedIn;

namespace {
Poco::Logger& log() { return Poco::Logger::get("UserManager"); }

std::string ownPeerText() {
  Misc::ProfileSession* session = Misc::activeProfileSession();
  return session ? session->getPeerIDText() : std::string();
}
}  // namespace

bool GroupManager::groupAdd(const std::shared_ptr<Group>& group,
                            const std::string& a_memberStatus) {
  if (!isProfileLoggedIn()) return false;
  // Follows the log-in check, so an empty status gives false without a profile; with one it throws
  // before anything is stored.
  poco_assert(!a_memberStatus.empty());
  if (!activeConfigDb()->groupAdd(group)) {
    log().error("Error Creating New Group!");
    return false;
  }
  addPeerToGroup(PeerID(ownPeerText()), group, a_memberStatus);
  return true;
}

bool GroupManager::addPeerToGroup(const PeerID& peer, const std::shared_ptr<Group>& group,
                                  const std::string& a_memberStatus) {
  if (!isProfileLoggedIn()) return false;
  poco_assert(!a_memberStatus.empty());
  Misc::ConfigDb* db = activeConfigDb();
  DataSync::DataSyncStore store;
  // The second id is derived from the profile's own peer, not from the peer being added.
  if (!db->groupDataStoreLoad(group->getGroupID(), Util::createUUIDFromString(ownPeerText()),
                              store)) {
    return false;
  }
  // The id must be derived just as in GroupDataRecord's constructor, or an existing membership
  // would not be found.
  DataSync::DataSyncRecordPtr record = store.getRecord(Util::createUUIDFromString(peer.toString()));
  if (record && !record->isDeleted()) {
    log().error("GroupManager::addPeerToGroup, Peer Already Exists!, Skipping");
    return true;
  }
  // A deleted record is still found under the peer's id, so it is updated instead of added; a
  // member deleted with status "M" and added again with "X" has "M" afterwards.
  if (record) {
    store.updateRecord(record);  // revives it, keeping its member status
  } else {
    DataSync::DataSyncRecordPtr added = std::make_shared<GroupDataRecord>(peer, a_memberStatus);
    store.addNewRecord(added);
  }
  if (!db->groupDataStoreSave(store)) {
    log().error("GroupManager::addPeerToGroup, Failed saving Group Data Store..");
    return false;
  }
  return true;
}

std::shared_ptr<Group> GroupManager::groupGet(const Poco::UUID& id) {
  if (!isProfileLoggedIn()) return nullptr;
  return activeConfigDb()->groupGet(id.toString());
}

bool GroupManager::groupUpdate(std::shared_ptr<Group> group) {
  return isProfileLoggedIn() && activeConfigDb()->groupUpdate(group);
}

bool GroupManager::groupRemove(const Poco::UUID& id) {
  if (!isProfileLoggedIn()) return false;
  // The lookup makes an unknown or already removed id answer false.
  auto group = groupGet(id);
  if (!group) return false;
  activeConfigDb()->groupRemove(group);
  return true;
}

void GroupManager::groupCollectionGet(std::vector<std::shared_ptr<Group>>& out) {
  if (isProfileLoggedIn()) activeConfigDb()->groupCollectionGet(out);
}

void GroupManager::groupCollectionGet(const PeerID& peer,
                                      std::vector<std::shared_ptr<Group>>& out) {
  // The last argument picks the side: true asks for the peer's groups, false for the groups it is
  // not part of.
  if (isProfileLoggedIn()) activeConfigDb()->groupCollectionGet(peer.toString(), out, true);
}

void GroupManager::groupCollectionPeerNotPartOfGet(const PeerID& peer,
                                                   std::vector<std::shared_ptr<Group>>& out) {
  if (isProfileLoggedIn()) activeConfigDb()->groupCollectionGet(peer.toString(), out, false);
}

std::string GroupManager::getPeerGroupMemberStatus(const PeerID& peer, const Poco::UUID& groupId) {
  // Memberships stay in the database when their group is removed, so without the group lookup a
  // removed group would still report a status.
  if (!isProfileLoggedIn() || !groupGet(groupId)) return "";
  return activeConfigDb()->getPeerGroupMemberStatus(peer, groupId);
}

void GroupManager::getPeerGroupMembership(const PeerID& peer, std::set<std::string>& groupIds) {
  if (isProfileLoggedIn()) activeConfigDb()->getPeerGroupMembership(peer, groupIds);
}

bool GroupManager::isGroupExists(std::shared_ptr<Group> group) {
  return groupGet(group->getGroupID()) != nullptr;
}

}  // namespace Nelvor::Data
