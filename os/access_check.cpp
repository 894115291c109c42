/*
 * Translates rwx bits into Windows file rights; an owner gets the extra rights even when rwx is 0.
 */
#include "os/access_check.h"

namespace hx::os {

std::uint32_t MaskOfPermissions(unsigned rwx, bool owner) {
  std::uint32_t mask = 0;
  if (rwx & 4) mask |= kFileGenericRead;
  if (rwx & 2) mask |= kFileGenericWrite;
  if (rwx & 1) mask |= kFileGenericExecute;
  if (owner) mask |= kDelete | kWriteDac | kWriteOwner | kFileDeleteChild;
  return mask;
}

}  // namespace hx::os
