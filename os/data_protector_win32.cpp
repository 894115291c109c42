// os/data_protector_win32.cpp: secrets protected with the machine's data protection
// (CryptProtectData with CRYPTPROTECT_LOCAL_MACHINE): any account of this machine opens the
// blob, no other machine does, and a changed blob is refused. The key folder is not used: the
// system keeps the key.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "os/data_protector.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

DATA_BLOB In(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string Take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

class Win32DataProtector final : public DataProtector {
 public:
  hx::Result<std::string> Protect(std::string_view secret) override {
    DATA_BLOB in = In(secret);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out)) {
      return std::unexpected(win32::LastError("protect"));
    }
    return Take(out);
  }

  hx::Result<std::string> Unprotect(std::string_view blob) override {
    DATA_BLOB in = In(blob);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      const DWORD err = ::GetLastError();
      return hx::Fail(hx::kCorrupt, win32::FromWin32(err, "unprotect").message());
    }
    return Take(out);
  }
};

}  // namespace

std::unique_ptr<DataProtector> NewDataProtector(const DataProtectorOptions&) {
  return std::make_unique<Win32DataProtector>();
}

}  // namespace hx::os
