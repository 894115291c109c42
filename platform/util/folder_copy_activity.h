// util/folder_copy_activity.h: a file or a folder with everything below it copied into a target
// on a pooled thread.
//
// The application-root backup starts one copy through `activity()` on POCO's default thread pool
// and asks it whether it still runs. The copy has no result of its own: failures are logged on
// the logger "CopyActivity" and end the copy where it is, leaving what was copied before.
//
// The copy: a missing source copies nothing. A folder is made at the destination (with missing
// parents) and its entries are copied the same way, in the order the listing gives them; a
// regular file is copied with POCO's file copy, overwriting a file already there. When the
// target is an existing folder, or is written as one (ending in a separator), the copy goes
// inside it under the source's own name. An entry that is neither a folder nor a regular file
// (a pipe, a device, a socket) is never opened: reading it could block or never end, so it
// fails the copy like an unreadable file.
//
// Thread-safety: nothing changes after construction; the activity's own operations may be
// called from any thread. The copy never looks at the stop flag, so destroying the object waits
// for the copy to finish.
#pragma once

#include <Poco/Activity.h>

#include <string>

namespace Nelvor::Util {

class FolderCopyActivity {
 public:
  // Source and target as given (Windows form or native).
  FolderCopyActivity(const std::string& source, const std::string& target);
  // Stops the activity and waits, without limit, for a copy in progress.
  ~FolderCopyActivity();
  FolderCopyActivity(const FolderCopyActivity&) = delete;
  FolderCopyActivity& operator=(const FolderCopyActivity&) = delete;

  Poco::Activity<FolderCopyActivity>& activity() { return activity_; }

 protected:
  void run();

 private:
  void doActivity();

  Poco::Activity<FolderCopyActivity> activity_;
  const std::string source_;
  const std::string target_;
};

}  // namespace Nelvor::Util
