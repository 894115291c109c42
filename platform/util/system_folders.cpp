#include "platform/util/system_folders.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <atomic>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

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

// One end of a caller's pipe as the child's standard stream, or this process's own stream when
// there is no pipe. The launcher takes a descriptor: a pipe's end is one on POSIX, where none of
// the pipe's descriptors is left to the child but the copy it is given; on Windows a pipe's end
// is a handle, of which a copy becomes a descriptor of its own for the length of the launch (the
// pipe keeps its handle). When no copy can be made the descriptor is invalid, and the launch is
// refused rather than run without the pipe.
class ChildStream {
 public:
  ChildStream(Poco::Pipe* pipe, bool readEnd) {
    if (pipe == nullptr) {
      stream_ = hx::os::StdStream::Inherit();
      return;
    }
#ifdef _WIN32
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), readEnd ? pipe->readHandle() : pipe->writeHandle(),
                          ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      owned_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy),
                                 (readEnd ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
      if (owned_ < 0) ::CloseHandle(copy);
    }
    stream_ = hx::os::StdStream::Fd(owned_);
#else
    // The pipe's descriptors are not close-on-exec: the child would keep the pipe open through
    // them (its input never ending). The launcher gives it its copy of the one end it needs.
    for (int fd : {pipe->readHandle(), pipe->writeHandle()}) {
      if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    stream_ = hx::os::StdStream::Fd(readEnd ? pipe->readHandle() : pipe->writeHandle());
#endif
  }
  ~ChildStream() {
#ifdef _WIN32
    if (owned_ >= 0) ::_close(owned_);
#endif
  }
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  const hx::os::StdStream& stream() const { return stream_; }

 private:
  hx::os::StdStream stream_;
  [[maybe_unused]] int owned_ = -1;  // the descriptor made here (Windows), closed with this
};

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
  const ChildStream in(inPipe, true), out(outPipe, false), err(errPipe, false);
  options.stdin_stream = in.stream();
  options.stdout_stream = out.stream();
  options.stderr_stream = err.stream();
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
