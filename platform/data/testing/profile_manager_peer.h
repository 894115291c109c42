// data/testing/profile_manager_peer.h: the profile manager's private operations, for tests.
#pragma once

#include <string>

#include "platform/data/profile_manager.h"

namespace Nelvor::Data {

class ProfileManagerTestPeer {
 public:
  explicit ProfileManagerTestPeer(ProfileManager& manager) : manager_(manager) {}

  int checkID(const std::string& id, std::string& reply) {
    return manager_.checkID(id, false, reply);
  }
  int doCreateProfile(const std::string& id, const std::string& email, std::string& token) {
    return manager_.doCreateProfile(id, email, token, false);
  }
  bool createProfileOnline(const std::string& id, const std::string& email, std::string& token) {
    return manager_.createProfileOnline(id, email, token);
  }
  int doRecoverProfile(const std::string& id, const std::string& email,
                       const std::string& recoveryToken, std::string& token) {
    return manager_.doRecoverProfile(id, email, recoveryToken, token);
  }
  bool recoverProfileOnline(const std::string& id, const std::string& email,
                            const std::string& recoveryToken, std::string& token) {
    return manager_.recoverProfileOnline(id, email, recoveryToken, token);
  }

 private:
  ProfileManager& manager_;
};

}  // namespace Nelvor::Data
