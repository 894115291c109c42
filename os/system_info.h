// os/system_info.h: what the system says about this program, its user, its machine and its
// console.
//
// - The running program's file and folder, and the working folder (read and set).
// - The user's special folders, by the Windows shell's CSIDL numbers: desktop (kDesktopFolder, 0),
//   documents (kDocumentsFolder, 5), music (kMusicFolder, 13) and videos (kVideosFolder, 14).
//   On POSIX one rule gives them all: the XDG user folder (the variable XDG_DESKTOP_DIR,
//   XDG_DOCUMENTS_DIR, XDG_MUSIC_DIR or XDG_VIDEOS_DIR, else its line in
//   $XDG_CONFIG_HOME/user-dirs.dirs, $HOME/.config when unset), else "Desktop", "Documents",
//   "Music" or "Videos" under the home folder ($HOME, else the account's home). The folder need
//   not exist. The application-data folder is the XDG data folder ($XDG_DATA_HOME, else
//   $HOME/.local/share).
// - The computer's name, the logged-in user's name and the name of the account the process runs
//   as (on POSIX the real and the effective user).
// - The user's default locale in the "fr-CA" form, from LC_ALL, LC_MESSAGES or LANG (the first
//   that is set and not empty); "de_DE.UTF-8" gives "de-DE"; "C", "POSIX" and none give "".
//   The ANSI and OEM code pages are, on POSIX, both the character set of that locale
//   ("UTF-8"; "ANSI_X3.4-1968" for the C locale).
// - The console: whether the process has administrator rights (here: runs as root), whether it
//   owns its console (the console closes when it ends), console set-up, the console's output code
//   page and the discarding of pending console input.
//
// Errors: kNotFound when a folder or name cannot be found (no home folder, an unknown CSIDL
// number, an account without a name), kPermissionDenied and kIO as the system reports them.
//
// Thread-safety: every operation may be called from any thread. SetWorkingFolder changes the
// working folder of the whole process; relative paths that other threads use meanwhile change
// with it. The operations that read the environment read it as it is at the call.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::os {

inline constexpr int kDesktopFolder = 0;
inline constexpr int kDocumentsFolder = 5;
inline constexpr int kMusicFolder = 13;
inline constexpr int kVideosFolder = 14;

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // The absolute path of the running program's file, and the folder that holds it (without a
  // trailing separator).
  virtual hx::Result<std::string> ProgramFile() = 0;
  virtual hx::Result<std::string> ProgramFolder() = 0;

  // The process's working folder; setting it fails with kNotFound when the folder is missing.
  virtual hx::Result<std::string> WorkingFolder() = 0;
  virtual hx::Status SetWorkingFolder(const std::string& folder) = 0;

  // The special folder with this CSIDL number (see above); kNotFound for another number.
  virtual hx::Result<std::string> SpecialFolder(int csidl) = 0;
  // The user's Documents folder: SpecialFolder(kDocumentsFolder).
  virtual hx::Result<std::string> DocumentsFolder() = 0;
  // The folder for per-user application data.
  virtual hx::Result<std::string> ApplicationDataFolder() = 0;

  // The machine's host name.
  virtual hx::Result<std::string> ComputerName() = 0;
  // The name of the logged-in user (on POSIX, the real user's account name).
  virtual hx::Result<std::string> UserName() = 0;
  // The name of the account whose rights the process has (on POSIX, the effective user's).
  virtual hx::Result<std::string> ProcessAccountName() = 0;

  // The user's default locale name ("fr-CA"), "" when the user has none.
  virtual std::string DefaultLocaleName() = 0;
  // The ANSI and OEM code pages; on POSIX both are the locale's character set.
  virtual std::string AnsiCodePage() = 0;
  virtual std::string OemCodePage() = 0;
  // Turns off the system's critical-error dialogs for this process (there are none on POSIX).
  virtual void SuppressCriticalErrorDialogs() = 0;

  // True when the process has administrator rights (on POSIX: its effective user is root).
  virtual bool IsElevated() = 0;
  // True when the program owns its console: the console (terminal) goes away when the program
  // ends, as when it was opened for the program alone. On POSIX: the process leads the session
  // of the terminal on its standard input (as a tmux pane's command does). False on failure.
  virtual bool OwnsConsole() = 0;
  // Prepares standard output and error for escape sequences (colours, styles). False when the
  // console cannot show them, so the caller prints plain text. Nothing to switch on POSIX.
  virtual bool SetupConsole() = 0;
  // Discards the console input that waits to be read on standard input; nothing when standard
  // input is not a console.
  virtual void FlushStdin() = 0;
  // The code page in which the console shows what the program writes (Windows' number:
  // kUtf8CodePage for UTF-8), 0 when the process has no console. On POSIX kUtf8CodePage: a
  // terminal shows the bytes as written, in the locale's character set.
  virtual unsigned ConsoleOutputCodePage() = 0;
  // Makes the console show what the program writes in that code page; false when the process has
  // no console or the system refuses the page. Nothing to switch on POSIX (true).
  virtual bool SetConsoleOutputCodePage(unsigned page) = 0;
};

// The code page number of UTF-8 (Windows' CP_UTF8).
inline constexpr unsigned kUtf8CodePage = 65001;

// The process-wide instance of this platform.
SystemInfo& DefaultSystemInfo();

// The locale name in the "fr-CA" form for a POSIX locale name such as "fr_CA.UTF-8@euro";
// "" for "C", "POSIX" and "".
std::string LocaleNameFromPosix(std::string_view posix_locale);

}  // namespace hx::os
