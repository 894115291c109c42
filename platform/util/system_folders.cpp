#include "platform/util/system_folders.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <atomic>

#include "os/drive_type.h"
#include "os/process_launcher.h"
#include "os/shell_opener.h"
#include "os/system_info.h"
#include "platform/api/forwarders.h"
#include "platform/data/variant.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

std::atomic<hx::os::DriveType*> installedDriveType{nullptr};
std::atomic<hx::os::ShellOpener*> installedShellOpener{nullptr};

// The program of a launch: a bare name found in the host program's folder is taken from there.
void preferProgramFolder(hx::os::LaunchOptions& options) {
  if (options.program.empty() || options.program.find('/') != std::string::npos) return;
  hx::Result<std::string> folder = systemInfo().ProgramFolder();
  if (!folder) return;
  const std::string beside = *folder + "/" + options.program;
  try {
    Poco::File file(beside);
    if (file.exists() && file.isFile() && file.canExecute()) options.program = beside;
  } catch (const Poco::Exception&) {
  }
}

hx::os::StdStream streamOf(Poco::Pipe* pipe, bool readEnd) {
  if (pipe == nullptr) return hx::os::StdStream::Inherit();
#ifdef _WIN32
  // A pipe's end is a handle here, not a descriptor, and the Windows launcher takes no caller's
  // streams yet: no descriptor, so the launch is refused rather than run without the pipe.
  (void)readEnd;
  return hx::os::StdStream::Fd(-1);
#else
  return hx::os::StdStream::Fd(readEnd ? pipe->readHandle() : pipe->writeHandle());
#endif
}

std::string specialFolder(int csidl) {
  return RunningAsService() ? std::string() : getSpecialFolderPath(csidl);
}

std::string underUserFolder(const char* name) {
  if (RunningAsService()) return "";
  return getUserPath() + name;
}

}  // namespace

std::string getDesktopPath() { return specialFolder(hx::os::kDesktopFolder); }
std::string getDocumentsPath() { return specialFolder(hx::os::kDocumentsFolder); }
std::string getUserHomePath() { return specialFolder(hx::os::kDocumentsFolder); }
std::string getMusicPath() { return specialFolder(hx::os::kMusicFolder); }
std::string getMoviesPath() { return specialFolder(hx::os::kVideosFolder); }
std::string getPicturesPath() { return underUserFolder("Pictures"); }
std::string getDownloadsPath() { return underUserFolder("Downloads"); }

std::string selectDefaultMediaSyncStorePath() {
  const std::string pictures = getPicturesPath();
  return pictures.empty() ? API::ProfileManager::getProfileUserDataDir() : pictures;
}

LaunchedProcess::LaunchedProcess(std::shared_ptr<hx::os::ChildProcess> child)
    : child_(std::move(child)) {}

int LaunchedProcess::id() const { return child_->Pid(); }

int LaunchedProcess::wait() {
  (void)child_->Wait();
  return child_->ExitCode().value_or(-1);
}

void LaunchedProcess::kill() { child_->Kill(); }

std::string buildLaunchCommandLine(const std::string& command,
                                   const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

LaunchedProcess launchImpl(const std::string& command, const std::vector<std::string>& args,
                           Poco::Pipe* inPipe, Poco::Pipe* outPipe, Poco::Pipe* errPipe) {
  hx::os::LaunchOptions options = hx::os::CommandLineOptions(buildLaunchCommandLine(command, args));
  preferProgramFolder(options);
  // Neither waited for nor ended here: the child outlives its handle and is reaped once it ends.
  options.detached = true;
  options.stdin_stream = streamOf(inPipe, true);
  options.stdout_stream = streamOf(outPipe, false);
  options.stderr_stream = streamOf(errPipe, false);
  hx::Result<std::unique_ptr<hx::os::ChildProcess>> child =
      hx::os::DefaultProcessLauncher().Launch(options);
  // The child has its copies; the reader must see the end of the stream when the child ends.
  if (inPipe != nullptr) inPipe->close(Poco::Pipe::CLOSE_READ);
  if (outPipe != nullptr) outPipe->close(Poco::Pipe::CLOSE_WRITE);
  if (errPipe != nullptr) errPipe->close(Poco::Pipe::CLOSE_WRITE);
  if (!child) throw Poco::SystemException("Cannot launch process", command);
  return LaunchedProcess(std::shared_ptr<hx::os::ChildProcess>(std::move(*child)));
}

void setShellOpener(hx::os::ShellOpener* opener) { installedShellOpener.store(opener); }

void launchDefaultBrowser(const std::string& url) {
  std::string browser;
  Data::VariantRow local;
  if (local.read(std::string("localconfig.xml"))) {
    if (const Data::VariantField* field = local.find("BrowserLaunchCommand")) {
      browser = const_cast<Data::VariantField*>(field)->getString();
    }
  }
  if (!browser.empty()) {
    hx::os::LaunchOptions options = hx::os::CommandLineOptions(browser);
    options.args.push_back(url);
    options.detached = true;
    options.capture_stdout = false;
    options.capture_stderr = false;
    if (!hx::os::DefaultProcessLauncher().Launch(options)) {
      Poco::Logger::get("Util::launchDefaultBrowser")
          .error(std::string("Nelvor::Util::launchDefaultBrowser") +
                 " - Caught unknown exception launching browser command");
    }
    return;
  }
  hx::os::ShellOpener* installed = installedShellOpener.load();
  (void)(installed ? *installed : hx::os::DefaultShellOpener()).Open(url);
}

bool isFixedDrive(const std::string& root) {
  hx::os::DriveType* installed = installedDriveType.load();
  return (installed ? *installed : hx::os::DefaultDriveType()).IsFixed(nativePath(root));
}

void setDriveType(hx::os::DriveType* driveType) { installedDriveType.store(driveType); }

bool setCustomPermissions(const std::string& /*path*/, bool /*flag*/) { return true; }

bool isDirMounted(const std::string& /*path*/) { return true; }

bool getScreenShot(const std::string& /*path*/, std::shared_ptr<Data::RawData>& /*raw*/) {
  return false;
}

}  // namespace Nelvor::Util
