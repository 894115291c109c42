// ntfshelper/helper_log.h: the helper's log line and the file it goes to.
//
// Every request the helper answers writes a line, from up to as many threads as serve
// connections, so the line is made and written without a time-zone file look-up, a file-size
// query or a lock that the writers share:
// - HelperLineFormatter writes "MM-DD-YY HH:MM:SS:mmm [tid] P: text" in local time: the month,
//   day, two-digit year, time and milliseconds of the message, the operating system's id of the
//   logging thread, the first letter of the priority name and the text. Each thread converts a
//   second to local time once and keeps the date and time text until the next second.
// - HelperLogFile appends each line with one write of its own (POSIX: a file opened for
//   appending, "\n" after the line; Windows: "\r\n" for every line feed and after the line, the
//   file flushed after each line), so lines of different threads never mix. Writers share no
//   reference count, and on POSIX no lock (on Windows they write one at a time, see append()):
//   the file keeps one handle for the channel's life, and a rotation or re-opening puts the new
//   file behind that same handle at once (a line being written meanwhile ends in the file it
//   began in). It counts the bytes it wrote; before a line, a file of at least `rotateBytes` is
//   archived by number ("<path>.0" the newest) and the archives beyond `keep` purged, as the
//   library's file channel does, and the line goes into a new file. Only the opening and the
//   rotation are serialised. (A line that another thread
//   writes while the file rotates may count towards the new file's size.)
// HelperLogChannel joins the two. All three are thread-safe.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Formatter.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The operating system's id of the calling thread, as a line shows it.
long systemThreadId();

class HelperLineFormatter : public Poco::Formatter {
 public:
  void format(const Poco::Message& msg, std::string& text) override;
};

class HelperLogFile : public Poco::Channel {
 public:
  static constexpr std::uint64_t kRotateBytes = 10 * 1024 * 1024;
  static constexpr int kKeep = 10;

  explicit HelperLogFile(std::string path, std::uint64_t rotateBytes = kRotateBytes,
                         int keep = kKeep);

  // Opens (creating) the file for appending; a failure throws the library's open-file exception.
  void open() override;
  // Ends the channel's use of the file: the next line opens it afresh. The handle itself is let
  // go when the next file takes its place or the channel goes, so that a line logged while the
  // channel closes never reaches a handle that the process has meanwhile given to another file.
  void close() override;
  // Writes the message's text as one line; opens the file first when it is not open. A failed
  // write throws the library's write-file exception.
  void log(const Poco::Message& msg) override;
  // The same for a line already made.
  void write(const std::string& line);

 protected:
  ~HelperLogFile() override;

 private:
  class File;
  void rotate();

  const std::string path_;
  const std::uint64_t rotateBytes_;
  const int keep_;
  const std::unique_ptr<File> file_;
  std::mutex rotation_;  // one opening, closing or rotation at a time
};

// The helper's formatter over its log file, as one channel: a line is formatted into a buffer of
// the logging thread and written, without the copy of the message that a formatting channel
// makes. Thread-safe.
class HelperLogChannel : public Poco::Channel {
 public:
  explicit HelperLogChannel(const std::string& path);
  void open() override;
  void close() override;
  void log(const Poco::Message& msg) override;

 protected:
  ~HelperLogChannel() override = default;

 private:
  HelperLineFormatter formatter_;
  Poco::AutoPtr<HelperLogFile> file_;
};

// Logs `text` at `priority` on `logger`, as the logger's own members do, through a message each
// thread makes once: the process and thread ids a message carries are looked up once a thread,
// not once a line.
void logLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text);

// The channel that writes the helper's lines into a HelperLogFile at `path`.
Poco::AutoPtr<Poco::Channel> makeHelperLogChannel(const std::string& path);
