// os/open_files.h: a program's budget of open descriptors.
//
// A server program calls RaiseOpenFileLimit() once at start and logs the figure it returns
// (DescribeOpenFileLimit): on
// Linux the soft limit on open files goes up to the hard one (a service manager often starts a
// program with 1,024, far below what its listeners allow). Windows has no such limit on sockets
// and handles; there the figure is kNoOpenFileLimit and nothing changes.
//
// Listeners size their connection caps with ListenerShare(): the limit less what the program
// keeps for its own files and clients (logs, stores, memcached, MongoDB, etcd, the broker), split
// evenly between the program's listeners, so that a full listener cannot take the descriptors
// another listener or a client needs. A cap lowered by its share is the caller's to log.
//
// Thread-safety: any thread; RaiseOpenFileLimit raises once per process and returns the first
// call's result to every later call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hx::os {

// Windows' figure: no limit on open handles to share out.
inline constexpr std::uint64_t kNoOpenFileLimit = std::uint64_t(1) << 24;

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit the program was started with
  std::uint64_t soft = 0;    // the soft limit in force after the call
  std::uint64_t hard = 0;
  int error = 0;             // errno of a refused raise (the limit then stays at `before`)
};

OpenFileLimit RaiseOpenFileLimit();

// The figure for the start log: "open-file limit 524288 (raised from 1024)", "open-file limit
// 1024 (the hard limit)", "open-file limit 1024 (not raised to 4096: <reason>)", or "no
// open-file limit" (Windows).
std::string DescribeOpenFileLimit(const OpenFileLimit& limit);

// The soft limit in force now, without raising it.
std::uint64_t OpenFileLimitInForce();

// The descriptors a program keeps out of `limit` for everything but its listeners'
// connections: an eighth of the limit, at least 64 and at most 4,096.
std::uint64_t ReservedDescriptors(std::uint64_t limit);

// The connection cap of one of `listeners` listeners that would hold `wanted`:
// min(wanted, (limit - ReservedDescriptors(limit)) / listeners), and at least 1.
std::size_t ListenerShare(std::size_t wanted, std::size_t listeners, std::uint64_t limit);
inline std::size_t ListenerShare(std::size_t wanted, std::size_t listeners) {
  return ListenerShare(wanted, listeners, OpenFileLimitInForce());
}

}  // namespace hx::os
