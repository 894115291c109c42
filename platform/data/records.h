// data/records.h: plain value records exchanged with hosts and plug-ins: a profile's account data,
// a short message between peers, and a host and port of outside access. Copying copies every
// field; nothing is checked. Not thread-safe.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/UUID.h>

#include <string>

#include "platform/data/peer_id.h"

namespace Nelvor::Data {

class Profile {
 public:
#define NELVOR_PROFILE_FIELD(Getter, Setter, member)                  \
  const std::string& Getter() const { return member; }                 \
  void Setter(const std::string& value) { member = value; }
  NELVOR_PROFILE_FIELD(getProfileName, setProfileName, profileName_)
  NELVOR_PROFILE_FIELD(getPassword, setPassword, password_)
  NELVOR_PROFILE_FIELD(getSecretQn, setSecretQn, secretQn_)
  NELVOR_PROFILE_FIELD(getSecretAns, setSecretAns, secretAns_)
  NELVOR_PROFILE_FIELD(getDisplayName, setDisplayName, displayName_)
  NELVOR_PROFILE_FIELD(getProfileImage, setProfileImage, profileImage_)
  NELVOR_PROFILE_FIELD(getHint, setHint, hint_)
  NELVOR_PROFILE_FIELD(getEmail, setEmail, email_)
  NELVOR_PROFILE_FIELD(getLocation, setLocation, location_)
  NELVOR_PROFILE_FIELD(getDateFormat, setDateFormat, dateFormat_)
  NELVOR_PROFILE_FIELD(getProfileRoot, setProfileRoot, profileRoot_)
  NELVOR_PROFILE_FIELD(getRecoveryToken, setRecoveryToken, recoveryToken_)
  NELVOR_PROFILE_FIELD(getOEMAPIAuthToken, setOEMAPIAuthToken, oemApiAuthToken_)
#undef NELVOR_PROFILE_FIELD

 private:
  std::string profileName_, password_, secretQn_, secretAns_, displayName_, profileImage_, hint_,
      email_, location_, dateFormat_, profileRoot_, recoveryToken_, oemApiAuthToken_;
};

class Mail {
 public:
  Mail();
  // A new message id from the default UUID generator.
  Mail(const PeerID& from, const PeerID& to, const std::string& message,
       const std::string& createDate, const std::string& status);
  Mail(const Poco::UUID& id, const PeerID& from, const PeerID& to, const std::string& message,
       const std::string& createDate, const std::string& status);

  Poco::UUID getMessageID() const { return id_; }
  void setMessageID(const Poco::UUID& id) { id_ = id; }
  const PeerID& getFromPeerID() const { return from_; }
  const PeerID& getToPeerID() const { return to_; }
  void setFromPeerID(const PeerID& peer) { from_ = peer; }
  void setToPeerID(const PeerID& peer) { to_ = peer; }
  const std::string& getMessage() const { return message_; }
  const std::string& getCreateDate() const { return createDate_; }
  const std::string& getStatus() const { return status_; }
  void setMessage(const std::string& text) { message_ = text; }
  void setCreateDate(const std::string& text) { createDate_ = text; }
  void setStatus(const std::string& text) { status_ = text; }
  // The creation date in the sortable form; throws Poco::SyntaxException when it does not fit.
  Poco::DateTime getDateTime() const;

 private:
  Poco::UUID id_;
  PeerID from_;
  PeerID to_;
  std::string message_;
  std::string createDate_;
  std::string status_;
};

class AppExInfo {
 public:
  AppExInfo() = default;
  AppExInfo(const std::string& host, int port) : host_(host), port_(port) {}
  std::string getHost() const { return host_; }
  int getPort() const { return port_; }

 private:
  std::string host_;
  int port_ = 0;
};

}  // namespace Nelvor::Data
