// os/system_info_posix.cpp
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "os/system_info.h"

namespace hx::os {

namespace {

// An unset variable and one set to nothing both come back as "", so callers need only test empty()
// to decide on a fallback.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The text of a symbolic link such as /proc/self/exe.
hx::Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    // readlink cuts a long target short without an error and adds no closing NUL. A result that
    // fills the buffer may therefore be incomplete: 255 bytes fit in the first 256, while 256
    // bytes make the loop double the buffer and read again.
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return hx::Fail(hx::FromErrno(errno, "readlink " + path));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

hx::Result<std::string> AccountName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns its error number instead of setting errno, so rc goes into the failure. An
  // rc of 0 with found still null means that the lookup worked but the uid has no entry.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return hx::Fail(hx::FromErrno(rc, "getpwuid_r " + std::to_string(uid)));
  if (found == nullptr)
    return hx::Fail(hx::kNotFound, "user " + std::to_string(uid) + " has no account name");
  // pw_name points into buf, so the name is copied into a string before buf goes.
  return std::string(pw.pw_name);
}

// HOME wins over the account database, and an empty HOME counts as unset. A failed lookup, a
// missing entry and an empty folder field all end in the same kNotFound.
hx::Result<std::string> HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && pw.pw_dir[0] != '\0')
    return std::string(pw.pw_dir);
  return hx::Fail(hx::kNotFound, "the user has no home folder");
}

// The value of `key` in the user-dirs.dirs file, with $HOME expanded; "" when absent.
std::string UserDirsEntry(const std::string& key, const std::string& home) {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. Comment lines and other keys fail it, and the first
    // line that matches decides the result.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // After the quotes are gone, "$HOME/Papers" loses its first 5 characters and becomes home +
    // "/Papers". Only a leading $HOME is expanded.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    return value;
  }
  return "";
}

// The folder of XDG user directory `key`, else `fallback` under the home folder.
hx::Result<std::string> UserFolder(const std::string& key, const std::string& fallback) {
  // The order is the environment variable, then the user-dirs.dirs entry, then the fallback. The
  // home folder is needed even when the variable is set, so a failure to find it ends the call
  // first.
  auto home = HomeFolder();
  if (!home) return home;
  std::string folder = Env(key.c_str());
  if (folder.empty()) folder = UserDirsEntry(key, *home);
  if (folder.empty()) return *home + "/" + fallback;
  // A relative value is taken from the home folder: "Films/" becomes home + "/Films/", and the
  // loop below then trims the slash. The size test there keeps a plain "/" whole.
  if (folder.front() != '/') folder = *home + "/" + folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The locale that the environment sets for the category of `specific` (LC_ALL first).
std::string EnvLocale(const char* specific) {
  // LC_ALL overrides the category's own variable, and LANG is the last resort. An empty value is
  // passed over like an unset one.
  for (const char* name : {"LC_ALL", specific, "LANG"}) {
    std::string v = Env(name);
    if (!v.empty()) return v;
  }
  return "";
}

std::string CharacterSet() {
  // The "" name makes newlocale read the environment into a separate locale object, so the
  // process's global locale stays as it is. It yields null when the named locale cannot be loaded.
  if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", nullptr)) {
    // The text belongs to the locale object, so it is copied before freelocale.
    std::string set = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    return set;
  }
  // The environment names a locale that is not installed: its own character set, if it says.
  std::string name = EnvLocale("LC_CTYPE");
  const auto dot = name.find('.');
  if (dot == std::string::npos) return "ANSI_X3.4-1968";
  // For "xx_YY.ISO-8859-15@euro" the dot is at 5 and the @ at 17, so 11 characters are taken.
  // Without an @ the count is huge, and substr stops at the end of the name.
  return name.substr(dot + 1, name.find('@', dot) - dot - 1);
}

// The first standard stream that is a terminal, or -1.
int TerminalStream() {
  // Each of the three may be redirected on its own, so a program with piped input can still be
  // found on its terminal through output or errors.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (::isatty(fd)) return fd;
  return -1;
}

// Holds no fields: each answer is read from the system or the environment at the time of the call,
// so a changed variable shows in the next answer.
class PosixSystemInfo final : public SystemInfo {
 public:
  hx::Result<std::string> ProgramFile() override { return ReadLink("/proc/self/exe"); }

  hx::Result<std::string> ProgramFolder() override {
    auto file = ProgramFile();
    if (!file) return file;
    const auto slash = file->rfind('/');
    // For a program directly under the root, such as "/prog", the part before the slash would be
    // empty, so "/" is given instead.
    return slash == 0 ? std::string("/") : file->substr(0, slash);
  }

  hx::Result<std::string> WorkingFolder() override {
    std::vector<char> buf(512);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      // ERANGE alone means that the buffer is too small and is worth another try; other errors end
      // the loop.
      if (errno != ERANGE) return hx::Fail(hx::FromErrno(errno, "getcwd"));
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  }

  // The working folder belongs to the whole process, so this moves relative paths in every thread.
  hx::Status SetWorkingFolder(const std::string& folder) override {
    if (::chdir(folder.c_str()) != 0) return hx::Fail(hx::FromErrno(errno, "chdir " + folder));
    return {};
  }

  hx::Result<std::string> SpecialFolder(int csidl) override {
    switch (csidl) {
      case kDesktopFolder:
        return UserFolder("XDG_DESKTOP_DIR", "Desktop");
      case kDocumentsFolder:
        return UserFolder("XDG_DOCUMENTS_DIR", "Documents");
      case kMusicFolder:
        return UserFolder("XDG_MUSIC_DIR", "Music");
      case kVideosFolder:
        return UserFolder("XDG_VIDEOS_DIR", "Videos");
      default:
        return hx::Fail(hx::kNotFound, "no special folder " + std::to_string(csidl));
    }
  }

  hx::Result<std::string> DocumentsFolder() override { return SpecialFolder(kDocumentsFolder); }

  hx::Result<std::string> ApplicationDataFolder() override {
    std::string data = Env("XDG_DATA_HOME");
    if (!data.empty()) return data;
    auto home = HomeFolder();
    if (!home) return home;
    return *home + "/.local/share";
  }

  hx::Result<std::string> ComputerName() override {
    char buf[256] = {};
    // One byte is held back from a zeroed buffer, so the name ends in NUL even if it fills the
    // rest.
    if (::gethostname(buf, sizeof buf - 1) != 0)
      return hx::Fail(hx::FromErrno(errno, "gethostname"));
    return std::string(buf);
  }

  // The real user id names who started the program; the effective id below names whose rights it
  // runs with. They differ in a set-user-id program.
  hx::Result<std::string> UserName() override { return AccountName(::getuid()); }
  hx::Result<std::string> ProcessAccountName() override { return AccountName(::geteuid()); }

  std::string DefaultLocaleName() override { return LocaleNameFromPosix(EnvLocale("LC_MESSAGES")); }
  // Both code pages give the locale's one character set, by name and not by number.
  std::string AnsiCodePage() override { return CharacterSet(); }
  std::string OemCodePage() override { return CharacterSet(); }
  void SuppressCriticalErrorDialogs() override {}

  bool IsElevated() override { return ::geteuid() == 0; }

  bool OwnsConsole() override {
    const int fd = TerminalStream();
    // tcgetsid gives the terminal's session leader, so only that process gets true. A program
    // started from a shell finds the shell's id there, and a failure gives -1, which matches no
    // process.
    return fd >= 0 && ::tcgetsid(fd) == ::getpid();
  }

  bool SetupConsole() override { return true; }
  unsigned ConsoleOutputCodePage() override { return kUtf8CodePage; }
  // The page is ignored and success reported; ConsoleOutputCodePage keeps answering kUtf8CodePage.
  bool SetConsoleOutputCodePage(unsigned) override { return true; }

  void FlushStdin() override {
    // Drops input that has arrived but is unread. Piped or file input is left alone.
    if (::isatty(STDIN_FILENO)) ::tcflush(STDIN_FILENO, TCIFLUSH);
  }
};

}  // namespace

std::string LocaleNameFromPosix(std::string_view posix_locale) {
  // The cut comes before the test for "C", so "C.UTF-8" also gives "". "sr_RS@latin" loses its
  // modifier and ends as "sr-RS".
  std::string_view name = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "";
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

SystemInfo& DefaultSystemInfo() {
  // Never deleted, so the reference stays usable while other static objects are being destroyed at
  // exit.
  static PosixSystemInfo* info = new PosixSystemInfo();
  return *info;
}

}  // namespace hx::os
