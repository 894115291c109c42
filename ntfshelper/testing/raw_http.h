// ntfshelper/testing/raw_http.h: sends a request as raw bytes and reads the reply until the
// server closes the connection, for tests of the helper's HTTP front.
#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <string>

namespace hx::ntfs::testing {

struct RawReply {
  std::string head;  // status line and headers
  std::string body;
};

inline RawReply RawHttp(Poco::UInt16 port, const std::string& request) {
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
  socket.sendBytes(request.data(), static_cast<int>(request.size()));
  std::string text;
  char buf[4096];
  int n;
  while ((n = socket.receiveBytes(buf, sizeof buf)) > 0) text.append(buf, n);
  const auto split = text.find("\r\n\r\n");
  if (split == std::string::npos) return {text, ""};
  return {text.substr(0, split), text.substr(split + 4)};
}

}  // namespace hx::ntfs::testing
