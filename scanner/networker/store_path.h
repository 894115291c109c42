// scanner/networker/store_path.h: where a run keeps its on-disk stores, and the share path it
// scans.
//
// The stores of one network live in <disk_db_dir>/<tenant>/<networkId>/{kv,lookup}. Opening an
// on-disk store wipes its directory first, so the directory must never leave disk_db_dir: the
// tenant and the network id come from the command line. StoreDir() refuses anything but a
// 24-digit hexadecimal network id and a plain tenant name, and checks the cleaned result stays
// inside the cleaned disk_db_dir.
//
// All functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/slashpath/slashpath.h"

namespace hx::scanner::networker {

// Lexical clean and join of "/"-separated paths (pkg/slashpath).
inline std::string CleanSlashPath(std::string_view path) { return slashpath::Clean(path); }
inline std::string JoinSlashPath(std::initializer_list<std::string_view> parts) {
  return slashpath::Join(parts);
}

// True when `id` is 24 hexadecimal digits (the text form of the network's object id).
bool IsNetworkId(std::string_view id);

// True when `tenant` is empty (the default site) or a plain name: no "/", "\", ":" or control
// character, and neither "." nor "..".
bool IsPlainTenant(std::string_view tenant);

// True when the cleaned `path` lies strictly below the cleaned `root`.
bool IsBelow(std::string_view root, std::string_view path);

// <diskDbDir>/<tenant>/<networkId>/<leaf>, joined and cleaned as JoinSlashPath does (an empty
// tenant is left out). Fails with kInvalidArgument when the network id or the tenant is not
// acceptable, or when the result would not lie below disk_db_dir.
hx::Result<std::string> StoreDir(std::string_view diskDbDir, std::string_view tenant,
                                 std::string_view networkId, std::string_view leaf);

// The share path as the run uses it: a path in Windows form (a drive letter, a "\\server" share
// or any backslash) is kept as it was given; any other path is cleaned as CleanSlashPath does.
std::string CleanSharePath(std::string_view path);

}  // namespace hx::scanner::networker
