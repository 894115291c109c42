// The worker-group settings: checks at start-up and the options of the group's actors.
#include <cmath>
#include <filesystem>
#include <limits>

#include "orchestrator/app/app.h"
#include "orchestrator/utils/text.h"
#include "pkg/compat/compat.h"
#include "pkg/duration/duration.h"
#include "pkg/quote/quote.h"

namespace hx::orchestrator::app {

using log::A;

namespace {


bool ParseInt64(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

const std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::string GetVHostFromTenant(const std::string& tenant) { return "hx-server-" + tenant; }

std::string RouterMode(const std::string& level) {
  std::string t = Trim(level);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "debug" ? "debug" : "release";
}

hx::Result<std::int64_t> ParseIntSetting(const config::RawValue& raw) {
  using Kind = config::RawValue::Kind;
  switch (raw.kind) {
    case Kind::kInteger:
      return raw.integer;
    case Kind::kFloat:
      if (std::floor(raw.number) == raw.number && std::fabs(raw.number) < 9.2e18)
        return static_cast<std::int64_t>(raw.number);
      return hx::Fail(hx::kInvalidArgument, raw.text + " is not an integer");
    case Kind::kText: {
      std::int64_t v;
      if (ParseInt64(Trim(raw.text), v)) return v;
      return hx::Fail(hx::kInvalidArgument, Quote(raw.text) + " is not an integer");
    }
    default:
      return hx::Fail(hx::kInvalidArgument, raw.text + " is not an integer");
  }
}

hx::Result<std::string> MemoryLimitToMB(const std::string& text) {
  std::string t = text;
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t = Trim(t);
  if (t.empty()) return std::string();
  std::int64_t mult;
  if (t.ends_with("mb")) {
    mult = 1;
  } else if (t.ends_with("gb")) {
    mult = 1024;
  } else {
    return hx::Fail(hx::kInvalidArgument, "memory limit is not valid");
  }
  std::int64_t n;
  // The product must fit: a huge "GB" value is refused, not wrapped around.
  if (!ParseInt64(Trim(t.substr(0, t.size() - 2)), n) || n > kMaxInt64 / mult ||
      n < std::numeric_limits<std::int64_t>::min() / mult)
    return hx::Fail(hx::kInvalidArgument, "invalid memory_limit value " + Quote(text));
  return std::to_string(n * mult);
}

hx::Result<std::int64_t> App::WorkerIntSetting(const config::Config& group, const std::string& key,
                                               std::int64_t def, std::int64_t lowest,
                                               std::int64_t highest) const {
  std::int64_t value = def;
  std::string prefix;
  struct Place {
    const config::Config* store;
    const char* prefix;
  };
  for (const Place& place : {Place{&Config, "global "}, Place{&group, ""}}) {
    auto raw = place.store->Raw(key);
    if (!raw) continue;
    auto v = ParseIntSetting(*raw);
    if (!v)
      return hx::Fail(hx::wrap(v.error(), std::string(place.prefix) + key));
    value = *v;
    prefix = place.prefix;
  }
  if (value < lowest)
    return hx::Fail(hx::kInvalidArgument, prefix + key + " (" + std::to_string(value) +
                                              ") must not be lower than " + std::to_string(lowest));
  if (value > highest)
    return hx::Fail(hx::kInvalidArgument, prefix + key + " (" + std::to_string(value) +
                                              ") must not be greater than " + std::to_string(highest));
  return value;
}

hx::Status App::ValidateWorkerConfig(const std::string& name, const std::string& type,
                                     const config::Config& group) const {
  const std::string path = "workers." + name;
  auto fail = [&](const hx::Error& e) { return hx::Fail(hx::wrap(e, path)); };
  if (type != "global-shared" && type != "dedicated" && type != "global-dedicated")
    return hx::Fail(hx::kInvalidArgument, path + ": unsupported worker type " + Quote(type));
  auto amount = WorkerIntSetting(group, "amount", 1, 1, 64);
  if (!amount) return fail(amount.error());
  const auto idle = group.Duration("idle_shutdown_after");
  if (idle.count() < 0)
    return hx::Fail(hx::kInvalidArgument,
                    path + ": idle_shutdown_after (" + hx::FormatDuration(idle) + ") must not be negative");
  auto prefetch = WorkerIntSetting(group, "message.prefetch", 50, 1, 1000);
  if (!prefetch) return fail(prefetch.error());
  if (*prefetch < *amount)
    Logger.Warn(
        "message.prefetch is lower than amount, some message processors will sit idle waiting for link credit",
        {A("group", name), A("prefetch", *prefetch), A("amount", *amount)});
  if (auto m = MemoryLimitToMB(group.String("memory_limit")); !m) return fail(m.error());
  if (auto v = WorkerIntSetting(group, "worker_breath_time", 1, 0, 30); !v) return fail(v.error());
  if (auto v = WorkerIntSetting(group, "worker_breath_after", 200, 0, kMaxInt64); !v)
    return fail(v.error());
  if (auto s = config::RequireMilliseconds("restart.delay", group.Duration("restart.delay")); !s)
    return fail(s.error());
  if (auto s = Config.MustString("php.bin"); !s) return std::unexpected(s.error());
  if (auto s = group.MustString("message.queue"); !s)
    return hx::Fail(hx::kInvalidArgument, "missing required configuration key " + path + ".message.queue");
  return {};
}

std::int64_t App::WorkerAmountOrDefault(const std::string& name, const config::Config& group) const {
  auto v = WorkerIntSetting(group, "amount", 1, 1, 64);
  if (!v) {
    Logger.Warn("Falling back to the default amount", {A("group", name), A("error", v.error())});
    return 1;
  }
  return *v;
}

std::string App::WorkerSource(const config::Config& group) const {
  std::string src = group.String("source");
  if (src.empty())
    src = compat::Utf8String(std::filesystem::path("src") / "Scripts" / "Async" / "worker.php");
  const std::string base = Config.String("base_src_path");
  if (!base.empty())
    return compat::Utf8String((compat::Utf8Path(base) / compat::Utf8Path(src)).lexically_normal());
  return src;
}

std::shared_ptr<messaging::MetricsRecorder> App::MetricsRecorder() const {
  return telemetry_ ? telemetry_->Recorder() : nullptr;
}

consumer::Option App::DefineConsumerStrategy(const std::string& type, const std::string& tenant,
                                             std::int64_t prefetch,
                                             const config::Config& group) const {
  const std::string queue = group.String("message.queue");
  const std::string dlq = group.String("message.dlq_exchange");
  std::optional<std::string> dlq_exchange;
  if (!dlq.empty()) dlq_exchange = dlq;
  if (type == "dedicated") {
    SingleConsumerArgs args{.run = RunToken(), .manager = Manager, .vhost = GetVHostFromTenant(tenant),
                            .queue = queue, .prefetch = prefetch, .dlq_exchange = dlq_exchange,
                            .logger = {}};
    auto make = services.single_consumer;
    return consumer::WithSource(
        [args, make](log::Logger logger) mutable -> MessageSource {
          args.logger = std::move(logger);
          auto c = make(args);
          if (!c) return hx::Fail(hx::join(c.error(), "failed to create new single consumer"));
          return c;
        },
        tenant);
  }
  MultiConsumerArgs args{.run = RunToken(), .manager = Manager, .queue = queue,
                         .dlq_exchange = dlq_exchange, .prefetch = prefetch,
                         .monitor = tenants_monitor_, .logger = {}};
  auto make = services.multi_consumer;
  return consumer::WithSource(
      [args, make](log::Logger logger) mutable -> MessageSource {
        args.logger = std::move(logger);
        auto c = make(args);
        if (!c) return hx::Fail(hx::join(c.error(), "failed to create new multi consumer"));
        return c;
      },
      "");
}

ChildOptions App::DefineWorker(const std::string& type, const std::string& name,
                               const std::string& tenant, const config::Config& group) const {
  auto warn = [&](const char* msg, const hx::Error& e) {
    Logger.Warn(msg, {A("group", name), A("error", e)});
  };
  std::string memory;
  if (auto m = MemoryLimitToMB(group.String("memory_limit")); m) {
    memory = *m;
  } else {
    warn("Ignoring invalid memory_limit", m.error());
  }
  auto breath_time = WorkerIntSetting(group, "worker_breath_time", 1, 0, 30);
  if (!breath_time) warn("Falling back to the default worker_breath_time", breath_time.error());
  auto breath_after = WorkerIntSetting(group, "worker_breath_after", 200, 0, kMaxInt64);
  if (!breath_after) warn("Falling back to the default worker_breath_after", breath_after.error());
  const std::int64_t amount = WorkerAmountOrDefault(name, group);
  auto prefetch = WorkerIntSetting(group, "message.prefetch", 50, 1, 1000);
  if (!prefetch) warn("Falling back to the default message.prefetch", prefetch.error());

  ChildOptions child;
  child.GroupId = name;
  child.Type = type;
  child.Amount = static_cast<std::uint16_t>(amount);  // within 1..64
  const App* app = this;
  const std::int64_t bt = breath_time.value_or(1), ba = breath_after.value_or(200),
                     pf = prefetch.value_or(50);
  child.NewFunc = [app, type, name, tenant, group, memory, bt, ba, pf,
                   amount](log::Logger logger) -> actor::Producer {
    consumer::Options o;
    o.GroupIdentifier = name;
    o.GroupType = type;
    o.Amount = amount;
    o.Scheduler = app->Scheduler;
    o.PHP.Bin = app->Config.String("php.bin");
    o.PHP.ServerSrc = app->WorkerSource(group);
    o.PHP.Timeout = group.Duration("message.timeout");
    if (o.PHP.Timeout.count() == 0) o.PHP.Timeout = std::chrono::hours(1);
    o.PHP.MaxMessages = group.String("messages_before_restart");
    o.PHP.MemoryLimitMB = memory;
    o.PHP.BreathTime = std::to_string(bt);
    o.PHP.BreathAfter = std::to_string(ba);
    std::vector<consumer::Option> opts{
        app->DefineConsumerStrategy(type, tenant, pf, group),
        consumer::WithReport(app->Report),
        consumer::WithName(tenant),
        consumer::WithIdleShutdown(group.Duration("idle_shutdown_after")),
        consumer::WithTelemetry(app->MetricsRecorder()),
    };
    return consumer::NewConsumer(std::move(logger), std::move(o), std::move(opts));
  };
  return child;
}

}  // namespace hx::orchestrator::app
