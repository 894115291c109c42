// panel/panel_log.h: the panel's log file and the text helpers of its registry code.
//
// SetUpLog writes "hxpanel.log" in the install root through POCO's FileChannel (rotation at
// 10 M, archives purged after 10 days or beyond 10 files) under a PatternFormatter in local time,
// attaches it to the root logger at trace level and writes the start-up banner. A log file that
// exists but is read-only or cannot be opened for writing leaves the panel without a log; no
// error reaches the caller. Every other part logs through PanelLogger(), the logger "HxPanel",
// whose messages are dropped while no log is set up.
//
// Thread-safety: SetUpLog runs once at start-up on the GUI thread; the logger is POCO's.
#pragma once

#include <Poco/Logger.h>

#include <string>
#include <vector>

namespace Nelvor::Sync {

inline constexpr char kLogPattern[] = "%m-%d-%y %H:%M:%S:%i [%I] %q: %t";
inline constexpr char kLogFileName[] = "hxpanel.log";

void SetUpLog(const std::string& install_root);

// The logger named "HxPanel".
Poco::Logger& PanelLogger();

// The build date as the compiler writes it ("Dec  5 2026").
std::string BuildDate();

// A UTF-8 text as UTF-16.
std::u16string ToWide(const std::string& text);

// One registry multi-string value: each entry followed by a NUL, then one more NUL.
std::u16string BuildMultiString(const std::vector<std::u16string>& entries);

}  // namespace Nelvor::Sync
