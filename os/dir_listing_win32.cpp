// os/dir_listing_win32.cpp: directory listing on Windows. A reader holds the directory's handle
// and reads its entries in batches with GetFileInformationByHandleEx (FileIdBothDirectoryInfo),
// which carries each entry's file id, so the listing tells identities without opening entries.
// Stat opens the entry for its attributes only, and falls back to the directory's own record
// (FindFirstFileExW) when the entry is open elsewhere without sharing.
#include <windows.h>

#include <cstring>
#include <deque>

#include "os/dir_listing.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// Other programs may go on reading, writing, renaming and deleting the entry while our handle is
// open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// high is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t Join(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

// A symbolic link, junction or mount point is a link: described as itself, never as the
// directory it leads to.
bool IsLinkTag(DWORD attributes, DWORD reparseTag) {
  // Reparse points with other tags are not links: they are described as the ordinary file or
  // directory their attributes show.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// A junction carries the directory attribute too, so the link test has to exclude it.
bool IsDir(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLinkTag(attributes, reparseTag);
}

// Directory records, open handles and the Stat fallback all convert here, so the rules for kind,
// size and time are the same. written counts 100-ns ticks in the Windows file time; an id of 0
// means that no identity is known.
FileInfo MakeInfo(DWORD attributes, DWORD reparseTag, std::uint64_t size, std::int64_t written,
                  std::uint32_t volume, std::uint64_t id) {
  FileInfo info;
  info.is_dir = IsDir(attributes, reparseTag);
  info.is_symlink = IsLinkTag(attributes, reparseTag);
  info.is_regular = !info.is_symlink && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  info.is_hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  info.size = info.is_dir ? 0 : size;
  info.modified_ns = win32::FileTimeToUnixNs(written);
  constexpr std::int64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in 100-ns ticks
  const std::int64_t ticks = written - kEpochTicks;
  // Division truncates toward zero, so a negative remainder takes off one more second to round
  // down: -1 tick gives 0 - 1 = -1, while -10,000,000 ticks give exactly -1.
  info.modified_s = ticks / 10'000'000 - (ticks % 10'000'000 < 0 ? 1 : 0);
  info.device = volume;
  info.inode = id;
  // The low half goes first: id 0x0000000200000001 becomes {1, 2}.
  if (id != 0) info.identity = FileIndex{static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(id >> 32)};
  return info;
}

// Batches from the system seldom match the size a caller asks for, so pending_ holds what one Read
// leaves over and the next Read takes it first.
class Win32DirReader final : public DirReader {
 public:
  Win32DirReader(win32::Handle dir, std::string path, std::uint32_t volume)
      : dir_(std::move(dir)), path_(std::move(path)), volume_(volume), buf_(64 * 1024) {}

  hx::Result<std::vector<DirEntry>> Read(std::size_t max) override {
    if (!dir_) return hx::Fail(hx::kClosed, "read directory " + path_ + ": closed");
    std::vector<DirEntry> out;
    while (out.size() < max) {
      if (pending_.empty()) {
        // Looked at only once pending_ is empty, so entries already fetched are still handed out.
        if (end_) break;
        if (auto st = Fill(); !st) return std::unexpected(st.error());
        // Tests again instead of taking an entry, because a batch may add nothing: it can be the
        // end, or hold only "." and "..".
        continue;
      }
      out.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    return out;
  }

  hx::Status Close() override {
    if (!dir_) return hx::Fail(hx::kClosed, "close directory " + path_ + ": closed");
    // release gives up ownership first, so the handle is not closed a second time by the
    // destructor, and later calls find dir_ empty.
    if (!::CloseHandle(dir_.release())) return std::unexpected(win32::LastError("close directory " + path_));
    return {};
  }

 private:
  // One batch of the directory's records into pending_.
  hx::Status Fill() {
    // The restart class begins the scan at the first entry; the other class continues from there.
    // Restarting on each call would return the same batch forever.
    const auto cls = started_ ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    started_ = true;
    if (!::GetFileInformationByHandleEx(dir_.get(), cls, buf_.data(), static_cast<DWORD>(buf_.size()))) {
      const DWORD err = ::GetLastError();
      // Either code means there are no further entries, which is the normal end and not a failure.
      if (err == ERROR_NO_MORE_FILES || err == ERROR_FILE_NOT_FOUND) {
        end_ = true;
        return {};
      }
      return std::unexpected(win32::FromWin32(err, "read directory " + path_));
    }
    for (std::size_t off = 0;;) {
      FILE_ID_BOTH_DIR_INFO rec;
      // Copies the fixed part into an aligned local, since buf_ is plain bytes. The name follows
      // it without a terminator, and its length is in bytes: 10 bytes are 5 characters.
      std::memcpy(&rec, buf_.data() + off, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
      std::wstring name(rec.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buf_.data() + off + offsetof(FILE_ID_BOTH_DIR_INFO, FileName),
                  rec.FileNameLength);
      if (name != L"." && name != L"..") {
        // For a reparse point the record's EA size field holds the reparse tag.
        const DWORD tag = (rec.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? rec.EaSize : 0;
        pending_.push_back(DirEntry{
            win32::Utf8(name),
            MakeInfo(rec.FileAttributes, tag, static_cast<std::uint64_t>(rec.EndOfFile.QuadPart),
                     rec.LastWriteTime.QuadPart, volume_, static_cast<std::uint64_t>(rec.FileId.QuadPart))});
      }
      // The offset counts from the current record, not from the start of the buffer, and 0 marks
      // the last one.
      if (rec.NextEntryOffset == 0) break;
      off += rec.NextEntryOffset;
    }
    return {};
  }

  win32::Handle dir_;
  std::string path_;
  std::uint32_t volume_;
  std::vector<std::uint8_t> buf_;
  std::deque<DirEntry> pending_;
  bool started_ = false;
  bool end_ = false;
};

class Win32DirListing final : public DirListing {
 public:
  hx::Result<std::unique_ptr<DirReader>> Open(const std::string& path) override {
    // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Unlike in Stat, a link is
    // followed here, so opening one lists its target.
    win32::Handle h(::CreateFileW(win32::NativePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::unexpected(win32::LastError("open directory " + path));
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(h.get(), &bh)) {
      return std::unexpected(win32::LastError("open directory " + path));
    }
    // CreateFileW opens plain files as well, so the kind must be checked here.
    if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(win32::FromWin32(ERROR_DIRECTORY, "open directory " + path));
    }
    // Directory records do not carry the volume number, so it is read once and passed to the
    // reader for its entries.
    return std::make_unique<Win32DirReader>(std::move(h), path, bh.dwVolumeSerialNumber);
  }

  hx::Result<FileInfo> Stat(const std::string& path) override {
    const std::wstring native = win32::NativePath(path);
    win32::Handle h(::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      const DWORD err = ::GetLastError();
      // With these two errors the entry may well exist and only refuse to be opened, so its
      // parent's record can still describe it. Other errors are final.
      if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) {
        return std::unexpected(win32::FromWin32(err, "stat " + path));
      }
      return FromDirectoryRecord(path, native, err);
    }
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(h.get(), &bh)) return std::unexpected(win32::LastError("stat " + path));
    // Starts at zero, so if the tag cannot be read it matches neither link tag.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      (void)::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag);
    }
    return MakeInfo(bh.dwFileAttributes, tag.ReparseTag, Join(bh.nFileSizeHigh, bh.nFileSizeLow),
                    static_cast<std::int64_t>(Join(bh.ftLastWriteTime.dwHighDateTime, bh.ftLastWriteTime.dwLowDateTime)),
                    bh.dwVolumeSerialNumber, Join(bh.nFileIndexHigh, bh.nFileIndexLow));
  }

 private:
  // What the parent directory records about the entry (no identity).
  static hx::Result<FileInfo> FromDirectoryRecord(const std::string& path, const std::wstring& native,
                                                  DWORD openError) {
    WIN32_FIND_DATAW fd;
    HANDLE f = ::FindFirstFileExW(native.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    // Reports why the open failed, not why the fallback did.
    if (f == INVALID_HANDLE_VALUE) return std::unexpected(win32::FromWin32(openError, "stat " + path));
    ::FindClose(f);
    // dwReserved0 holds the reparse tag, and IsLinkTag ignores it unless the reparse attribute is
    // set. The record has neither volume nor file id, hence the zeros.
    FileInfo info = MakeInfo(fd.dwFileAttributes, fd.dwReserved0, Join(fd.nFileSizeHigh, fd.nFileSizeLow),
                             static_cast<std::int64_t>(Join(fd.ftLastWriteTime.dwHighDateTime,
                                                            fd.ftLastWriteTime.dwLowDateTime)),
                             0, 0);
    info.identity.reset();
    return info;
  }
};

}  // namespace

DirListing& DefaultDirListing() {
  static Win32DirListing listing;
  return listing;
}

}  // namespace hx::os
