// util/system_folders.h: the user's special folders, the host program's folder, child processes
// with redirected standard streams, the user's browser, drive types and a few operations this
// platform answers with a fixed value.
//
// Stateless free functions; safe on any thread (setWorkingDirectoryToExePath, in path.h, changes
// the folder of the whole process and is called once at start-up).
#pragma once

#include <Poco/Pipe.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/raw_data.h"

namespace hx::os {
class ChildProcess;
class DriveType;
class ShellOpener;
}  // namespace hx::os

namespace Nelvor::Util {

// The user's special folders in the Windows form; each is empty while the process runs as a
// service. getUserHomePath is the documents folder; pictures and downloads are the named
// folders under the user folder.
std::string getDesktopPath();
std::string getDocumentsPath();
std::string getUserHomePath();
std::string getMusicPath();
std::string getMoviesPath();
std::string getPicturesPath();
std::string getDownloadsPath();

// getPicturesPath, or for a service the logged-in profile's user data folder.
std::string selectDefaultMediaSyncStorePath();

// A launched child: its id, a wait for its end and a kill, through the OS layer's ChildProcess.
// Dropping the handle neither ends the child nor leaves a zombie behind.
class LaunchedProcess {
 public:
  explicit LaunchedProcess(std::shared_ptr<hx::os::ChildProcess> child);
  int id() const;
  // The child's exit code (-1 when a signal ended it or the wait failed).
  int wait();
  void kill();

 private:
  std::shared_ptr<hx::os::ChildProcess> child_;
};

// The command line of a launch: the command, then each argument after one blank, exactly as
// given (callers quote what needs quoting, with QuoteWindowsArg).
std::string buildLaunchCommandLine(const std::string& command,
                                   const std::vector<std::string>& args);

// Starts the command line above (split by the Windows rules; a bare program name is looked for
// in the host program's folder first, then in PATH) with the given pipes as the child's standard
// input, output and error, or this process's own streams where a pipe is null. The pipe ends
// handed to the child are closed here, so that a reader sees the end of the stream when the
// child ends. Raises Poco::SystemException "Cannot launch process" when it cannot start.
LaunchedProcess launchImpl(const std::string& command, const std::vector<std::string>& args,
                           Poco::Pipe* inPipe, Poco::Pipe* outPipe, Poco::Pipe* errPipe);

// Opens the URL with the command "BrowserLaunchCommand" of "localconfig.xml" in the working
// folder, else through the desktop's "open". Never raises.
void launchDefaultBrowser(const std::string& url);
// The desktop opener asked; tests install a fake, null restores the system's.
void setShellOpener(hx::os::ShellOpener* opener);

// True when the drive that holds the Windows-form path is a fixed (local) drive: on POSIX the
// mounted file system that holds it, network file systems giving false.
bool isFixedDrive(const std::string& root);
// The drive types asked; tests install a fake, null restores the system's.
void setDriveType(hx::os::DriveType* driveType);

// Permissions are left as the system gives them: changes nothing, always true.
bool setCustomPermissions(const std::string& path, bool flag);
// Every folder counts as mounted: always true.
bool isDirMounted(const std::string& path);
// No screen capture on this platform: always false, `raw` untouched.
bool getScreenShot(const std::string& path, std::shared_ptr<Data::RawData>& raw);

}  // namespace Nelvor::Util
