// data/peer_id.h: the identity and network address of a peer of the platform's network.
//
// Text form "<id>@<address>"; the id may have two parts joined by "~"; an address without a port
// gets the default port 24465 in its "with port" form. A value class, not thread-safe.
#pragma once

#include <Poco/Net/SocketAddress.h>

#include <string>

namespace Nelvor::Data {

class PeerID {
 public:
  static constexpr int kDefaultPort = 24465;

  PeerID();
  // From the text form; lower-cased first. Anything but exactly one "@" leaves the peer empty.
  explicit PeerID(const std::string& text);
  // Both texts lower-cased, then set().
  PeerID(const std::string& id, const std::string& address);
  PeerID(const PeerID&) = default;
  PeerID& operator=(const PeerID&) = default;
  virtual ~PeerID();

  // Sets id and address; an id with other than one or two "~"-pieces changes nothing, an address
  // with other than one or two ":"-pieces leaves the address and the valid flag as they were.
  void set(const std::string& id, const std::string& address);

  std::string toString() const;
  // The valid flag, and the address with port accepted as a socket address (may ask the resolver).
  bool isValid() const;
  // Case-insensitive comparison of the text forms.
  int compare(const PeerID& other) const;

  const std::string& getAddress() const { return address_; }
  const std::string& getAddressWithPort() const { return addressWithPort_; }
  const std::string& getIdText() const { return idText_; }
  const std::string& getFirstIdPart() const { return firstIdPart_; }

 private:
  std::string address_;
  std::string addressWithPort_;
  std::string idText_;
  std::string firstIdPart_;
  bool valid_ = false;
  Poco::Net::SocketAddress socketAddress_;
};

}  // namespace Nelvor::Data
