// panel/key_files.h: private key files readable by their owner only.
//
// The web server's key is stored without a pass phrase (it must start unattended), so the key
// and each copy of it are given to their owner alone: mode 0600 here (a Win32 side would restrict
// the file's access list instead). RestrictToOwner is false when the mode cannot be changed; a
// missing file is left alone (true).
//
// Thread-safety: any thread.
#pragma once

#include <string>

namespace Nelvor::Sync {

bool RestrictToOwner(const std::string& native_path);

}  // namespace Nelvor::Sync
