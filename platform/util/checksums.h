// util/checksums.h: digests of files and texts, the machine's hardware address, and seeks of
// file streams to positions beyond 2 GiB.
//
// Every function may run on any thread. Paths are the system's Windows-form texts.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace Nelvor::Util {

// The CRC-32 (zlib form) of `length` bytes from `offset`, as an unsigned decimal number in `out`.
// An offset of -1 means the start, a length of -1 the file's size (not reduced by the offset).
// Reads blocks of 3,072,000 bytes; a block that comes short ends the reading (the checksum covers
// the blocks before it), as does the cancel flag, read before every block: both still give true.
// False, with `out` unchanged, for a missing file, a file that cannot be opened or positioned,
// and after a second error of the file layer (the first is retried once after 1000 ms).
bool getFileCRC(const std::string& path, std::string& out, std::int64_t offset = -1,
                std::int64_t length = -1, volatile bool* cancel = nullptr);
// The same reading with the MD5 digest, as 32 lower-case hexadecimal digits.
bool getMD5FileChecksum(const std::string& path, std::string& out, std::int64_t offset = -1,
                        std::int64_t length = -1, volatile bool* cancel = nullptr);

// The SHA-1 digest of the text's bytes as 40 lower-case hexadecimal digits.
std::string getSHA1Hash(const std::string& text);

// The hardware address of the first Ethernet adapter: six lower-case two-digit hexadecimal bytes
// separated by colons. Without such an adapter, a stable address of the same form derived from
// the machine's identity.
std::string getMacID();

// Positions the stream at an absolute position in steps of at most 0x7FFFFFFF bytes from the
// start; false when a step fails.
bool largeFileSeekg(std::istream* stream, std::int64_t position);
bool largeFileSeekp(std::ostream* stream, std::int64_t position);

namespace detail {
// The address `getMacID` gives without an Ethernet adapter: six bytes of the identity's MD5
// digest, marked as a locally administered unicast address.
std::string macIDFromIdentity(const std::string& identity);
}  // namespace detail

}  // namespace Nelvor::Util
