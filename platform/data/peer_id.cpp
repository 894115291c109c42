/*
 * Takes the text of a peer apart, keeps the pieces and gives the text back. The constructors
 * lower-case their input and pass it to set(), which fills the fields; isValid() and compare()
 * work on what set() stored.
 */
#include "platform/data/peer_id.h"

#include <Poco/String.h>

#include <vector>

namespace Nelvor::Data {

namespace {
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Splits at every separator, trimming each piece; an empty text gives no piece.
std::vector<std::string> splitTrimmed(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    // A separator at the end still yields a last, empty piece: "ann@" gives "ann" and "", so it
    // counts as two.
    pieces.push_back(Poco::trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}
}  // namespace

PeerID::PeerID() = default;

PeerID::PeerID(const std::string& text) {
  std::vector<std::string> pieces = splitTrimmed(lowerAscii(text), '@');
  if (pieces.size() == 2) set(pieces[0], pieces[1]);
}

PeerID::PeerID(const std::string& id, const std::string& address) {
  set(lowerAscii(id), lowerAscii(address));
}

PeerID::~PeerID() = default;

void PeerID::set(const std::string& id, const std::string& address) {
  std::vector<std::string> idPieces = splitTrimmed(id, '~');
  if (idPieces.size() != 1 && idPieces.size() != 2) return;
  // "ann~pc" with address "host" gives first part "ann", id text "ann~pc" and "host:24465" as the
  // address with port. The id is stored before the address is looked at.
  firstIdPart_ = idPieces.size() == 1 ? id : idPieces[0];
  idText_ = id;
  std::vector<std::string> addressPieces = splitTrimmed(address, ':');
  if (addressPieces.size() == 1) {
    address_ = address;
    addressWithPort_ = address + ":" + std::to_string(kDefaultPort);
    valid_ = true;
  } else if (addressPieces.size() == 2) {
    address_ = address;
    addressWithPort_ = address;
    valid_ = true;
  }
}

std::string PeerID::toString() const { return idText_ + "@" + address_; }

bool PeerID::isValid() const {
  if (!valid_) return false;
  try {
    // Built only for its exception: a text that Poco cannot turn into a socket address throws.
    Poco::Net::SocketAddress check(addressWithPort_);
    return true;
  } catch (...) {
    return false;
  }
}

int PeerID::compare(const PeerID& other) const {
  return Poco::icompare(toString(), other.toString());
}

}  // namespace Nelvor::Data
