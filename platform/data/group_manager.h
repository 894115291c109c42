// data/group_manager.h: the groups of the logged-in profile and their memberships.
//
// For the user manager and plug-ins. Every operation first asks whether a profile is logged in
// and, when none is, does nothing and answers false, an empty pointer or text, or leaves its
// output unchanged. Stateless; a membership change loads the group's membership store, changes
// it and saves it (each step under the database's lock, the whole not atomic).
#pragma once

#include <Poco/UUID.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/data/group.h"

namespace Nelvor::Data {

class PeerID;

class GroupManager {
 public:
  GroupManager() = default;
  ~GroupManager() = default;
  GroupManager& operator=(const GroupManager&) { return *this; }

  // Stores the group and makes the profile's own peer its first member with that status
  // (not empty: an assertion otherwise).
  bool groupAdd(const std::shared_ptr<Group>& group, const std::string& memberStatus);
  // Makes the peer a member; a deleted membership comes back with its old status; an existing
  // one is left alone (true).
  bool addPeerToGroup(const PeerID& peer, const std::shared_ptr<Group>& group,
                      const std::string& memberStatus);
  std::shared_ptr<Group> groupGet(const Poco::UUID& id);
  bool groupUpdate(std::shared_ptr<Group> group);
  bool groupRemove(const Poco::UUID& id);
  void groupCollectionGet(std::vector<std::shared_ptr<Group>>& out);
  void groupCollectionGet(const PeerID& peer, std::vector<std::shared_ptr<Group>>& out);
  void groupCollectionPeerNotPartOfGet(const PeerID& peer,
                                       std::vector<std::shared_ptr<Group>>& out);
  std::string getPeerGroupMemberStatus(const PeerID& peer, const Poco::UUID& groupId);
  void getPeerGroupMembership(const PeerID& peer, std::set<std::string>& groupIds);

 private:
  bool isGroupExists(std::shared_ptr<Group> group);
};

}  // namespace Nelvor::Data
