#include "ntfshelper/hx_lock_manager.h"

#include "os/file_error.h"
#include "os/share_lock.h"
#include "platform/util/path.h"

namespace Helper {

HXLockManager::HXLockManager(hx::os::ShareLock& shareLock)
    : shareLock_(shareLock), logger_(Poco::Logger::get("HXLockManager")) {}

HXLockManager::~HXLockManager() { unlockAll(); }

bool HXLockManager::openLock(const std::string& path, bool allowRead,
                             std::unique_ptr<hx::os::SharedFile>& handle) {
  const std::string native = Nelvor::Util::nativePath(path);
  switch (hx::os::ExamineLockTarget(native)) {
    case hx::os::LockTarget::kMissing:
      logger_.error("File Path doesn't exist for lock: " + path);
      return false;
    case hx::os::LockTarget::kNotAFile:
      logger_.error("File Path is not a file and cannot be locked: " + path);
      return false;
    default:
      break;
  }
  // Writing, and letting others read when asked to: Windows' GENERIC_WRITE with FILE_SHARE_READ.
  const hx::os::ShareMode mode{.access = {.write = true}, .share = {.read = allowRead}};
  auto opened = shareLock_.Open(native, mode);
  if (!opened) {
    logger_.error("Failed to Open File " + path +
                  " for Lock: " + std::to_string(hx::os::WindowsErrorNumber(opened.error())));
    return false;
  }
  handle = std::move(*opened);
  return true;
}

bool HXLockManager::lock(const std::string& path, const std::string& context, bool allowRead) {
  std::lock_guard guard(mutex_);
  if (table_.contains(path)) {
    logger_.trace("Already in Lock Cache: " + path);
    return true;
  }
  std::unique_ptr<hx::os::SharedFile> handle;
  if (!openLock(path, allowRead, handle)) return false;
  Poco::SharedPtr<HXLockData> data(new HXLockData{.path = path,
                                                  .handle = std::move(handle),
                                                  .lockTime = Poco::Timestamp(),
                                                  .context = context,
                                                  .allowRead = allowRead});
  table_.emplace(path, data);
  return true;
}

bool HXLockManager::unlock(const std::string& path) {
  std::lock_guard guard(mutex_);
  auto it = table_.find(path);
  if (it == table_.end()) {
    logger_.trace("Failed to find file in cache for unlock: " + path);
    return true;
  }
  it->second->handle.reset();
  table_.erase(it);
  return true;
}

bool HXLockManager::getLockStatus(const std::string& path, bool& allowRead, std::string& status) {
  std::lock_guard guard(mutex_);
  status.clear();
  auto it = table_.find(path);
  if (it == table_.end()) {
    logger_.trace("Path not in lock table: " + path);
    return false;
  }
  allowRead = it->second->allowRead;
  status = allowRead ? "RAL" : "RDL";
  return true;
}

bool HXLockManager::probe(const std::string& path) {
  std::lock_guard guard(mutex_);
  if (table_.contains(path)) {
    logger_.trace("Already in Lock Cache: " + path);
    return true;
  }
  std::unique_ptr<hx::os::SharedFile> trial;
  return openLock(path, true, trial);  // the trial open ends here
}

void HXLockManager::unlockAll() {
  std::lock_guard guard(mutex_);
  for (auto& [path, data] : table_) data->handle.reset();
  table_.clear();
}

std::size_t HXLockManager::size() const {
  std::lock_guard guard(mutex_);
  return table_.size();
}

}  // namespace Helper
