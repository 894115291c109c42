/*
 * Seals and opens blobs with one key that is read from disk when first needed and then kept in
 * memory. Protect and Unprotect both get it from loadKey, which holds the mutex while it reads or
 * makes the file; the cipher work then runs outside the lock, on a copy of the key and a context
 * of its own. Just Protect may cause a key to be made, and even then the key used is the one read
 * back from the file.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/data_protector.h"

namespace hx::os {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
// An empty secret gives the shortest blob: 5 header + 12 nonce + 16 tag = 33 bytes.
constexpr std::size_t kTagSize = 16;
// Blob: magic and version (also the authenticated data), nonce, cipher text, tag.
constexpr std::string_view kHeader{"HXDP\x01", 5};
constexpr const char* kKeyFile = "machine.key";

using Key = std::array<unsigned char, kKeySize>;

// ctx is null when the allocation fails, so callers test it before use; freeing null does nothing.
// Must not be copied, or both copies would free one context.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Owns a descriptor. A failed open's -1 may be wrapped too: it is not closed, and errno is still
// that of the open.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the empty part
// before a leading slash. Folders that exist keep their mode.
hx::Status makeFolder(const std::string& path) {
  if (path.empty()) return hx::Fail(hx::kInvalidArgument, "data protector: no key folder");
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return hx::Fail(hx::FromErrno(errno, "mkdir " + part));
    }
  }
  return {};
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class PosixDataProtector : public DataProtector {
 public:
  explicit PosixDataProtector(DataProtectorOptions options) : options_(std::move(options)) {}

  hx::Result<std::string> Protect(std::string_view secret) override {
    auto key = loadKey(true);
    if (!key) return hx::Fail(key.error());
    // Drawn anew for each call, since GCM loses its protection when a nonce repeats under one key.
    std::array<unsigned char, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      return hx::Fail(hx::kInternal, "data protector: no random nonce");
    }
    std::string blob(kHeader);
    blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    std::size_t textAt = blob.size();
    // GCM cipher text is as long as its plain text: a 10-byte secret starts at 17, its tag at 27,
    // and the blob has 43 bytes. Sized before the pointer is taken, as resizing may move the data.
    blob.resize(textAt + secret.size() + kTagSize);
    auto* out = reinterpret_cast<unsigned char*>(blob.data());

    CipherContext c;
    int len = 0;
    // The order matters: cipher, nonce length, key and nonce, then the header with no output
    // buffer (authenticated only), the text, and the tag last, as it exists only after the final
    // step.
    bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->data(), nonce.data()) &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kHeader.data()),
                          static_cast<int>(kHeader.size())) &&
        EVP_EncryptUpdate(c.ctx, out + textAt, &len,
                          reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size())) &&
        EVP_EncryptFinal_ex(c.ctx, out + textAt + len, &len) &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + textAt + secret.size());
    if (!ok) return hx::Fail(hx::kInternal, "data protector: encryption failed");
    return blob;
  }

  hx::Result<std::string> Unprotect(std::string_view blob) override {
    // Keeps the textSize subtraction below from wrapping; 33 bytes leave a textSize of 0.
    if (blob.size() < kHeader.size() + kNonceSize + kTagSize ||
        blob.substr(0, kHeader.size()) != kHeader) {
      return hx::Fail(hx::kCorrupt, "data protector: not a protected value");
    }
    auto key = loadKey(false);
    if (!key) return hx::Fail(key.error());
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + kHeader.size();
    const unsigned char* text = nonce + kNonceSize;
    std::size_t textSize = blob.size() - kHeader.size() - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag{};
    std::memcpy(tag.data(), text + textSize, kTagSize);

    std::string secret(textSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(secret.data());
    CipherContext c;
    int len = 0;
    // The plain text is written before it is verified. The final step checks the tag, so nothing
    // in the buffer may be used until it succeeds.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->data(), nonce) &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, in, static_cast<int>(kHeader.size())) &&
              EVP_DecryptUpdate(c.ctx, out, &len, text, static_cast<int>(textSize)) &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) &&
              EVP_DecryptFinal_ex(c.ctx, out + len, &len) > 0;
    if (!ok) return hx::Fail(hx::kCorrupt, "data protector: the value does not open");
    return secret;
  }

 private:
  std::string keyPath() const { return options_.key_folder + "/" + kKeyFile; }

  // The key of the folder; with `create`, made when the folder has none.
  hx::Result<Key> loadKey(bool create) {
    std::lock_guard lock(mutex_);
    if (haveKey_) return key_;
    auto key = readKey();
    // Other errors must not lead to a new key, since existing blobs would not open under it.
    // Failures are not remembered: the next call tries again.
    if (!key && create && hx::is(key.error(), hx::kNotFound)) {
      if (auto made = makeKey(); !made) return hx::Fail(made.error());
      key = readKey();
    }
    if (!key) return key;
    key_ = *key;
    haveKey_ = true;
    return key_;
  }

  hx::Result<Key> readKey() const {
    std::string path = keyPath();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return hx::Fail(hx::FromErrno(errno, "open " + path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return hx::Fail(hx::FromErrno(errno, "stat " + path));
    // Checked on the open descriptor, so the file tested is the file read. 0600 passes; 0640
    // fails, as 0640 & 077 is 040.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return hx::Fail(hx::kPermissionDenied,
                      "data protector: key file is not private to its owner: " + path);
    }
    if (st.st_size != static_cast<off_t>(kKeySize)) {
      return hx::Fail(hx::kCorrupt, "data protector: key file has the wrong size: " + path);
    }
    Key key{};
    std::size_t got = 0;
    while (got < kKeySize) {
      ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes here means that the file shrank after its size was checked.
      if (n <= 0) return hx::Fail(hx::kIO, "data protector: cannot read key file " + path);
      got += static_cast<std::size_t>(n);
    }
    return key;
  }

  // Writes a fresh key to a private temporary file and links it into place, so that a reader
  // never sees half a key and a key made meanwhile by another process wins.
  hx::Status makeKey() const {
    if (auto made = makeFolder(options_.key_folder); !made) return made;
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return hx::Fail(hx::kInternal, "data protector: no random key");
    }
    // In the key's own folder because a hard link cannot cross file systems. mkostemp fills in the
    // X's in place, so temp then holds the real name.
    std::string temp = options_.key_folder + "/.machine.key.XXXXXX";
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return hx::Fail(hx::FromErrno(errno, "create key in " + options_.key_folder));
    // Synced before the link, so that the final name does not appear ahead of the key's bytes on
    // disk.
    bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), key.data(), key.size()) &&
                   ::fsync(fd.get()) == 0;
    int err = errno;
    hx::Status result;
    if (!written) {
      result = hx::Fail(hx::FromErrno(err, "write " + temp));
    } else if (::link(temp.c_str(), keyPath().c_str()) != 0 && errno != EEXIST) {
      result = hx::Fail(hx::FromErrno(errno, "link " + keyPath()));
    }
    ::unlink(temp.c_str());
    // Unlike a rename, link does not replace an existing file; EEXIST counts as success, and
    // loadKey then reads the winner's key.
    return result;
  }

  DataProtectorOptions options_;
  std::mutex mutex_;
  // Holds a key only once haveKey_ is true; both are guarded by mutex_.
  Key key_{};
  bool haveKey_ = false;
};

}  // namespace

// Touches no file: a bad key folder shows up at the first Protect or Unprotect.
std::unique_ptr<DataProtector> NewDataProtector(const DataProtectorOptions& options) {
  return std::make_unique<PosixDataProtector>(options);
}

}  // namespace hx::os
