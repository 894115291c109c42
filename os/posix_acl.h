// os/posix_acl.h: owner of a libacl object, shared by the POSIX files of the security
// facilities. Internal to os/.
#pragma once

#include <sys/acl.h>

namespace hx::os {

class UniqueAcl {
 public:
  explicit UniqueAcl(acl_t acl) : acl_(acl) {}
  ~UniqueAcl() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  UniqueAcl(const UniqueAcl&) = delete;
  UniqueAcl& operator=(const UniqueAcl&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

}  // namespace hx::os
