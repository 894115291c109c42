#include "pkg/errors/error.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace hx {
namespace {

class HxCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hx"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kOk: return "ok";
      case Errc::kUnknown: return "error";
      case Errc::kNotFound: return "not found";
      case Errc::kAlreadyExists: return "already exists";
      case Errc::kPermissionDenied: return "permission denied";
      case Errc::kInvalidArgument: return "invalid argument";
      case Errc::kLimitReached: return "limit reached";
      case Errc::kTimeout: return "timed out";
      case Errc::kCanceled: return "context canceled";
      case Errc::kClosed: return "closed";
      case Errc::kOverflow: return "overflow";
      case Errc::kUnavailable: return "unavailable";
      case Errc::kIO: return "input/output error";
      case Errc::kCorrupt: return "corrupt data";
      case Errc::kInternal: return "internal error";
    }
    return "error " + std::to_string(c);
  }
};

// Codes handed out by Sentinel(): value N is the N-th registered text.
class SentinelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hx-sentinel"; }
  std::string message(int c) const override {
    std::lock_guard lock(mu_);
    if (c <= 0 || static_cast<size_t>(c) > texts_.size()) return "sentinel";
    return texts_[static_cast<size_t>(c) - 1];
  }
  int Add(std::string_view text) {
    std::lock_guard lock(mu_);
    texts_.emplace_back(text);
    return static_cast<int>(texts_.size());
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> texts_;  // guarded by mu_
};

SentinelCategory& sentinel_category() {
  static SentinelCategory cat;
  return cat;
}

}  // namespace

const std::error_category& hx_category() noexcept {
  static HxCategory cat;
  return cat;
}

std::error_code Sentinel(std::string_view text) {
  auto& cat = sentinel_category();
  return {cat.Add(text), cat};
}

Error::Error(std::error_code code, std::string text) : codes_{code}, text_(std::move(text)) {
  if (text_.empty()) text_ = code.message();
}

Error wrap(Error err, std::string_view context) {
  if (!context.empty()) err.text_ = std::string(context) + ": " + err.text_;
  return err;
}

Error join(Error cause, std::string_view context) {
  if (!context.empty()) cause.text_ = std::string(context) + "\n" + cause.text_;
  return cause;
}

Error join(std::initializer_list<Error> errors) {
  if (errors.size() == 0) return Error(kUnknown);
  auto it = errors.begin();
  Error out = *it;
  for (++it; it != errors.end(); ++it) {
    out.text_ += "\n" + it->text_;
    out.codes_.insert(out.codes_.end(), it->codes_.begin(), it->codes_.end());
  }
  return out;
}

Error because(Error err, const Error& cause) {
  err.text_ += ": " + cause.text_;
  err.codes_.insert(err.codes_.end(), cause.codes_.begin(), cause.codes_.end());
  return err;
}

Error enclose(std::string_view before, Error err, std::string_view after) {
  err.text_ = std::string(before) + err.text_ + std::string(after);
  return err;
}

Error also(Error err, const std::error_code& code) {
  err.codes_.push_back(code);
  return err;
}

bool is(const Error& err, const std::error_code& code) noexcept {
  for (const auto& c : err.codes())
    if (c == code) return true;
  return false;
}

Error FromErrno(int err, std::string_view op) {
  std::error_code code;
  switch (err) {
    case ENOENT: case ENOTDIR: case ESRCH: code = kNotFound; break;
    case EACCES: case EPERM: code = kPermissionDenied; break;
    case EEXIST: code = kAlreadyExists; break;
    case EMFILE: case ENFILE: case ENOSPC: case ENOMEM: code = kLimitReached; break;
    case ETIMEDOUT: code = kTimeout; break;
    case ECANCELED: code = kCanceled; break;
    default: code = kIO; break;
  }
  char buf[256];
#ifdef _WIN32
  const char* msg = ::strerror_s(buf, sizeof buf, err) == 0 ? buf : "unknown error";
#else
  const char* msg = strerror_r(err, buf, sizeof buf);
#endif
  return Error(code, std::string(op) + ": " + msg);
}

}  // namespace hx
