#include "orchestrator/scheduler/scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "pkg/compat/compat.h"

namespace hx::orchestrator::scheduler {

const std::error_code kPersist = hx::Sentinel("failed to persist scheduled message");

namespace {

constexpr const char* kBucket = "schedules";
// The memory map of a new store; Reserve grows it as the records need.
constexpr std::size_t kInitialMap = std::size_t{16} << 20;
// What one transaction may need beyond its records (branch pages, copies on write).
constexpr std::size_t kTxnSlack = std::size_t{1} << 20;

hx::Error LmdbError(int rc, std::string_view op) {
  return hx::Error(hx::kIO, std::string(op) + ": " + mdb_strerror(rc));
}

hx::Error NotOpen() { return hx::Error(hx::kClosed, "database not open"); }

// Each folder of `path` from the top; a Windows path's folders end in "\\" or "/", and its drive
// ("C:") is no folder to make.
hx::Status MakeDirs(const std::string& path) {
#ifdef _WIN32
  constexpr const char* kSeparators = "/\\";
#else
  constexpr const char* kSeparators = "/";
#endif
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find_first_of(kSeparators, pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == ".") continue;
#ifdef _WIN32
    if (cur.back() == ':') continue;
#endif
    if (compat::MakeDir(cur, 0700) == 0) continue;
    if (errno != EEXIST) return hx::Fail(hx::FromErrno(errno, "mkdir " + cur));
    compat::FileStat st{};
    if (compat::StatPath(cur, &st) != 0) return hx::Fail(hx::FromErrno(errno, "mkdir " + cur));
    if (!S_ISDIR(st.st_mode)) return hx::Fail(hx::FromErrno(ENOTDIR, "mkdir " + cur));
  }
  return {};
}

std::string CleanJoin(const std::string& dir, const std::string& name) {
  std::string p = dir.empty() ? name : dir + "/" + name;
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.starts_with("./")) out = out.substr(2);
  return out;
}

std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string Hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* hex = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 15];
  return out;
}

}  // namespace

hx::Result<std::unique_ptr<Scheduler>> Scheduler::New(
    log::Logger logger, std::shared_ptr<messaging::Publisher> publisher, const std::string& path,
    std::chrono::nanoseconds interval) {
  // A cycle loop without a pause would spin on the store.
  if (interval.count() <= 0)
    return hx::Fail(hx::kInvalidArgument, "scheduler interval must be positive");
  if (auto st = MakeDirs(path); !st)
    return hx::Fail(hx::wrap(st.error(), "create scheduler data directory"));
  std::string file = CleanJoin(path, "scheduler.db");
  std::unique_ptr<Scheduler> s(new Scheduler());
  s->logger_ = logger.With({log::A("component", "scheduler")});
  s->publisher_ = std::move(publisher);
  s->interval_ = interval;
  s->now = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  // One process at a time: a second one waits here until the first closes the file.
  s->lock_fd_ = compat::OpenFile(file, O_RDWR | O_CREAT | compat::kOpenPrivate, 0600);
  if (s->lock_fd_ < 0) return hx::Fail(hx::FromErrno(errno, "open " + file));
  if (compat::LockExclusive(s->lock_fd_) != 0) {
    return hx::Fail(hx::FromErrno(errno, "lock " + file));
  }
  int rc = mdb_env_create(&s->env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(s->env_, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(s->env_, kInitialMap);
  if (rc == 0) rc = mdb_env_open(s->env_, file.c_str(), MDB_NOSUBDIR, 0600);
  if (rc != 0) return hx::Fail(LmdbError(rc, "open " + file));
  return s;
}

Scheduler::~Scheduler() { (void)Close(); }

std::string Scheduler::Key(std::int64_t secs, const std::string& id) const {
  std::string key = std::to_string(secs) + "_" + id;
  const auto max = static_cast<std::size_t>(mdb_env_get_maxkeysize(env_));
  if (key.size() <= max) return key;
  const std::string tail = "~" + Hash(id);
  key.resize(max - tail.size());
  return key + tail;
}

hx::Status Scheduler::Reserve(std::size_t extra) {
  // Twice what the file holds plus what this transaction may add.
  auto wanted = [&](std::size_t& map) {
    MDB_envinfo info{};
    MDB_stat st{};
    mdb_env_info(env_, &info);
    mdb_env_stat(env_, &st);
    map = info.me_mapsize;
    return 2 * ((info.me_last_pgno + 1) * st.ms_psize + 2 * extra + kTxnSlack);
  };
  std::size_t map = 0;
  {
    std::shared_lock lock(mu_);
    if (env_ == nullptr || wanted(map) <= map) return {};
  }
  std::unique_lock lock(mu_);  // no transaction of this process is running
  if (env_ == nullptr) return {};
  const std::size_t want = wanted(map);
  if (want <= map) return {};
  while (map < want) map *= 2;
  if (int rc = mdb_env_set_mapsize(env_, map); rc != 0) return hx::Fail(LmdbError(rc, "grow map"));
  return {};
}

hx::Status Scheduler::Schedule(const messaging::ScheduledMessage& message,
                               std::chrono::system_clock::time_point due) {
  std::string value;
  try {
    value = messaging::ToJson(message);
  } catch (const std::exception& e) {
    return hx::Fail(hx::join({hx::Error(messaging::kScheduleEncode,
                                        "failed to encode scheduled message"),
                              hx::Error(e.what())}));
  }
  auto persist_error = [](hx::Error cause) {
    return hx::Fail(
        hx::join({hx::Error(kPersist, "failed to persist scheduled message"), std::move(cause)}));
  };
  if (auto st = Reserve(value.size() + message.MessageId.size()); !st)
    return persist_error(st.error());
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return persist_error(NotOpen());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()).count();
  std::string key = Key(secs, message.MessageId);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi);
  if (rc == 0) {
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    rc = mdb_put(txn, dbi, &k, &v, 0);
  }
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
    txn = nullptr;
  }
  if (txn != nullptr) mdb_txn_abort(txn);
  if (rc != 0) return persist_error(LmdbError(rc, "store"));
  return {};
}

hx::Status Scheduler::Cycle(std::stop_token stop) {
  if (auto st = Reserve(0); !st) return st;
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return hx::Fail(NotOpen());
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return hx::Fail(LmdbError(rc, "begin"));
  MDB_dbi dbi;
  rc = mdb_dbi_open(txn, kBucket, 0, &dbi);
  if (rc == MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return {};
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return hx::Fail(LmdbError(rc, "open schedules"));
  }
  std::string now_text = std::to_string(now());
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(txn, dbi, &cur);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return hx::Fail(LmdbError(rc, "cursor"));
  }
  MDB_val k, v;
  int op = MDB_FIRST;
  hx::Status result;
  while ((rc = mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op))) == 0) {
    op = MDB_NEXT;
    if (View(k) > std::string_view(now_text)) break;
    logger_.Debug("Found scheduled message. Publishing it.");
    auto msg = messaging::ScheduledMessageFromJson(View(v));
    if (!msg) {
      logger_.Error("Invalid scheduled message format. Message dropped.",
                    {log::A("error", msg.error())});
    } else {
      auto st = publisher_->Publish(stop, *msg);
      if (!st) {
        logger_.Error("Failed to publish scheduled message, will retry next cycle",
                      {log::A("message-id", msg->MessageId), log::A("trace", msg->Trace),
                       log::A("error", st.error())});
        continue;
      }
      logger_.Debug("Scheduled message published",
                    {log::A("message-id", msg->MessageId), log::A("trace", msg->Trace)});
    }
    int del = mdb_cursor_del(cur, 0);
    if (del != 0) {
      result = hx::Fail(LmdbError(del, "delete"));
      break;
    }
    // After a delete, MDB_NEXT yields the record that followed the deleted one.
    op = MDB_NEXT;
  }
  mdb_cursor_close(cur);
  if (!result) {
    mdb_txn_abort(txn);
    return result;
  }
  if (rc != 0 && rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return hx::Fail(LmdbError(rc, "read"));
  }
  if (int c = mdb_txn_commit(txn); c != 0) return hx::Fail(LmdbError(c, "commit"));
  return {};
}

hx::Status Scheduler::Run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (auto st = Cycle(stop); !st)
      logger_.Error("Failed to verify scheduled messages for processing",
                    {log::A("error", st.error())});
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
    auto t = std::chrono::steady_clock::now();
    if (next < t) next = t;  // ticks missed during a long cycle are merged into one
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, next, [] { return false; });
  }
  return hx::Fail(hx::kCanceled, "context canceled");
}

hx::Status Scheduler::Close() {
  if (publisher_ && !publisher_closed_.exchange(true)) publisher_->Close();
  std::unique_lock lock(mu_);  // a running transaction ends first
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return {};
}

}  // namespace hx::orchestrator::scheduler
