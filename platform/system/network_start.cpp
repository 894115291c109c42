// platform/system/network_start.cpp: on Windows the library's own POCO is linked statically into
// bootstrap.dll, and its sockets need the system's network start (WSAStartup) before the first
// socket: done when the library loads and undone when it unloads, as POCO's own DLL does. Other
// systems need no start.
#ifdef _WIN32
#include <Poco/Net/Net.h>

namespace Nelvor::System {
namespace {

struct NetworkStart {
  NetworkStart() { Poco::Net::initializeNetwork(); }
  ~NetworkStart() { Poco::Net::uninitializeNetwork(); }
  NetworkStart(const NetworkStart&) = delete;
  NetworkStart& operator=(const NetworkStart&) = delete;
};

const NetworkStart networkStart;

}  // namespace
}  // namespace Nelvor::System
#endif
