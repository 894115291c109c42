// util/file_download_activity.h: one file sent to the browser that asked for it, in pieces, on a
// pooled thread.
//
// The run reads the file in pieces of 512,000 bytes and posts each one through the process's
// dispatcher to "SyncProxyService" as "SYNC" with the request's token, as a chunked octet stream
// sent under the download name ("attachment; filename=\"<name>\"" unless the disposition was
// changed). The pieces are numbered 1, 2, ...; the last one is numbered -1, so a file that fits
// in one piece is one message numbered -1 and an empty file sends nothing. For a browser whose
// user agent holds "MSIE" the name is URI-encoded.
//
// Between pieces the run pauses: 200 ms, or, for a request from outside the machine while the
// logged-in profile has a network speed limit of L bytes a second, 512,000,000 / L ms. It ends
// after the last piece, at a stop, when the profile logs out, or at once, sending nothing, for
// one of the platform's own data files (`isAllowedFile`) or a file that is missing or cannot be
// opened. A run that ends early sends no piece numbered -1. Failures go to the logger
// "FileDownloadActivity"; nothing is reported to the browser.
//
// Thread-safety: set the disposition and the pause before starting; the activity's own
// operations may be called from any thread. Destroying the object stops the run and waits for it.
#pragma once

#include <Poco/Activity.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Nelvor::Data {
class Message;
}

namespace Nelvor::Util {

class FileDownloadActivity {
 public:
  static constexpr std::size_t kPieceSize = 512'000;
  // Waits the given number of milliseconds between two pieces.
  using Sleep = std::function<void(long milliseconds)>;

  // `filePath` as given (Windows form or native); `downloadName` is the name the browser saves.
  FileDownloadActivity(std::shared_ptr<Data::Message> request, const std::string& filePath,
                       const std::string& downloadName);
  // Stops the activity and waits for a run in progress.
  ~FileDownloadActivity();
  FileDownloadActivity(const FileDownloadActivity&) = delete;
  FileDownloadActivity& operator=(const FileDownloadActivity&) = delete;

  Poco::Activity<FileDownloadActivity>& activity() { return activity_; }
  // Replaces "attachment" in front of the file name.
  void setDisposition(const std::string& disposition) { disposition_ = disposition; }
  // Replaces the thread sleep of the pause (tests count the pauses instead of waiting them).
  void setSleep(Sleep sleep) { sleep_ = std::move(sleep); }

 protected:
  void run();

 private:
  // The pause between two pieces, in milliseconds.
  long pause() const;
  // The Content-Disposition of every piece.
  std::string dispositionField() const;

  Poco::Activity<FileDownloadActivity> activity_;
  std::shared_ptr<Data::Message> request_;
  std::string filePath_;
  std::string downloadName_;
  std::string disposition_ = "attachment";
  Sleep sleep_;
};

}  // namespace Nelvor::Util
