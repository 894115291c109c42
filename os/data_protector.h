// os/data_protector.h: protects small secrets that this machine must read back later.
//
// Protect() turns a secret into an opaque blob that only this machine's key opens; Unprotect()
// gives the secret back and refuses any blob that was changed, cut short or made under another
// key. The blobs are meant for storage in files and databases of this machine.
//
// POSIX: authenticated encryption (AES-256-GCM) under a 256-bit random key. The key lives in the
// file "machine.key" of the options' key folder; the first Protect() makes the folder (mode 0700)
// and the key file (mode 0600) when they are missing. A key file that others may read or write,
// or that has the wrong size, is refused and never replaced. Blobs protected on Windows (machine
// data protection) do not unprotect here, nor the reverse.
//
// Errors: kNotFound from Unprotect when no key exists yet; kCorrupt for a blob that does not
// open; kPermissionDenied for a key file that is not private to its owner; kIO and the errno
// kinds for system failures.
//
// Thread-safety: one protector may be used from any thread; the key is made at most once even
// when several protectors of one folder (in one or several processes) race for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::os {

struct DataProtectorOptions {
  std::string key_folder;  // native path of the folder that holds the key file
};

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual hx::Result<std::string> Protect(std::string_view secret) = 0;
  virtual hx::Result<std::string> Unprotect(std::string_view blob) = 0;
};

std::unique_ptr<DataProtector> NewDataProtector(const DataProtectorOptions& options);

}  // namespace hx::os
