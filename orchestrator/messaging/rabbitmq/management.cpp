#include "orchestrator/messaging/rabbitmq/management.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <proton/codec/map.hpp>
#include <proton/message_id.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include "orchestrator/tenants/http_client.h"
#include "orchestrator/utils/uuid.h"
#include "pkg/json/depth.h"

namespace hx::orchestrator::rabbitmq {
namespace {

// The error of a refused management request, by its HTTP status.
hx::Error StatusError(long status, const std::string& what) {
  std::error_code code = hx::kUnavailable;
  if (status == 404) code = hx::kNotFound;
  else if (status == 401 || status == 403) code = hx::kPermissionDenied;
  else if (status == 400 || status == 409 || status == 422) code = hx::kInvalidArgument;
  return hx::Error(code, what);
}

// A map of the reply body with text keys; nothing when the value is not such a map.
std::optional<std::map<std::string, proton::value>> TextMap(const proton::value& v) {
  if (v.type() != proton::MAP) return std::nullopt;
  std::map<proton::value, proton::value> raw;
  try {
    proton::get(v, raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::map<std::string, proton::value> out;
  for (const auto& [k, val] : raw) {
    if (k.type() == proton::STRING) out[proton::get<std::string>(k)] = val;
    else if (k.type() == proton::SYMBOL) out[proton::get<proton::symbol>(k)] = val;
  }
  return out;
}

std::optional<std::uint64_t> Unsigned(const std::map<std::string, proton::value>& m,
                                      const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  switch (it->second.type()) {
    case proton::UBYTE:
    case proton::USHORT:
    case proton::UINT:
    case proton::ULONG:
      return proton::coerce<std::uint64_t>(it->second);
    case proton::BYTE:
    case proton::SHORT:
    case proton::INT:
    case proton::LONG: {
      auto n = proton::coerce<std::int64_t>(it->second);
      if (n < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n);
    }
    default: return std::nullopt;
  }
}

// Checks the reply's status (its subject); the body of a refusal is the broker's explanation.
hx::Status CheckReply(const proton::message& reply, const std::string& method,
                      const std::string& path) {
  const std::string subject = reply.subject();
  long status = 0;
  auto [ptr, ec] = std::from_chars(subject.data(), subject.data() + subject.size(), status);
  if (ec != std::errc() || ptr != subject.data() + subject.size() || subject.size() != 3)
    return hx::Fail(hx::kCorrupt, "invalid management reply status: \"" + subject + "\"");
  if (status / 100 == 2) return {};
  std::string what = method + " " + path + " failed with status " + subject;
  const proton::value& body = reply.body();
  if (body.type() == proton::STRING) what += ": " + proton::get<std::string>(body);
  return hx::Fail(StatusError(status, what));
}

class NodeManagement : public ManagementClient {
 public:
  NodeManagement(std::string vhost, std::shared_ptr<LinkPair> pair)
      : vhost_(std::move(vhost)), pair_(std::move(pair)) {}
  ~NodeManagement() override { Close(); }

  hx::Result<messaging::QueueInfo> QueueInfo(std::stop_token stop,
                                             const std::string& queue) override {
    std::string path = "/queues/" + http::EscapePathSegment(queue);
    auto reply = Call(stop, "GET", path);
    if (!reply) return hx::Fail(reply.error());
    return QueueInfoFromReply(*reply, vhost_, queue);
  }

  hx::Result<std::uint64_t> Purge(std::stop_token stop, const std::string& queue) override {
    std::string path = "/queues/" + http::EscapePathSegment(queue) + "/messages";
    auto reply = Call(stop, "DELETE", path);
    if (!reply) return hx::Fail(reply.error());
    auto m = TextMap(reply->body());
    auto count = m ? Unsigned(*m, "message_count") : std::nullopt;
    if (!count) return hx::Fail(hx::kCorrupt, "purge reply without a message count");
    return *count;
  }

  void Close() override { pair_->Close(); }

 private:
  hx::Result<proton::message> Call(std::stop_token stop, const std::string& method,
                                   const std::string& path) {
    auto reply = pair_->Request(stop, ManagementRequest(NewUuid(), method, path));
    if (!reply) return reply;
    if (auto st = CheckReply(*reply, method, path); !st) return hx::Fail(st.error());
    return reply;
  }

  const std::string vhost_;
  std::shared_ptr<LinkPair> pair_;
};

class HttpManagement : public ManagementClient {
 public:
  HttpManagement(ManagementApi api, std::string vhost)
      : api_(std::move(api)), vhost_(std::move(vhost)) {}

  hx::Result<messaging::QueueInfo> QueueInfo(std::stop_token,
                                             const std::string& queue) override {
    auto resp = Call("GET", QueuePath(queue));
    if (!resp) return hx::Fail(resp.error());
    return QueueInfoFromJson(*resp, vhost_, queue);
  }

  // The API does not tell how many messages a purge removed: the count is the one it reports
  // just before (its statistics are refreshed every few seconds).
  hx::Result<std::uint64_t> Purge(std::stop_token stop, const std::string& queue) override {
    auto info = QueueInfo(stop, queue);
    if (!info) return hx::Fail(info.error());
    auto resp = Call("DELETE", QueuePath(queue) + "/contents");
    if (!resp) return hx::Fail(resp.error());
    return info->MessageCount;
  }

  void Close() override {}

 private:
  std::string QueuePath(const std::string& queue) const {
    return "/api/queues/" + http::EscapePathSegment(vhost_) + "/" +
           http::EscapePathSegment(queue);
  }
  hx::Result<std::string> Call(const std::string& method, const std::string& path) {
    if (api_.addr.empty())
      return hx::Fail(hx::kUnavailable, "the broker's HTTP management API is not configured");
    auto url = http::JoinUrl(api_.addr, path);
    if (!url) return hx::Fail(url.error());
    auto resp = http::Do({.method = method, .url = *url, .user = api_.user,
                          .password = api_.password, .body = {},
                          .timeout = std::chrono::seconds(5)});
    if (!resp) return hx::Fail(resp.error());
    if (resp->status / 100 != 2)
      return hx::Fail(StatusError(resp->status, method + " " + path + " failed with status " +
                                                    resp->status_line));
    return std::move(resp->body);
  }

  const ManagementApi api_;
  const std::string vhost_;
};

}  // namespace

proton::message ManagementRequest(const std::string& id, const std::string& method,
                                  const std::string& path) {
  proton::message m;
  m.id(proton::message_id(id));
  m.subject(method);
  m.to(path);
  m.reply_to("$me");
  return m;  // the link pair sends the missing body as a null AMQP value

}

hx::Result<messaging::QueueInfo> QueueInfoFromReply(const proton::message& reply,
                                                    const std::string& vhost,
                                                    const std::string& queue) {
  auto m = TextMap(reply.body());
  if (!m) return hx::Fail(hx::kCorrupt, "queue reply without a map body");
  messaging::QueueInfo info;
  info.Host = vhost;
  info.Name = queue;
  if (auto it = m->find("type"); it != m->end() && it->second.type() == proton::STRING)
    info.Type = proton::get<std::string>(it->second);
  if (auto it = m->find("arguments"); it != m->end()) {
    if (auto args = TextMap(it->second)) {
      auto sac = args->find("x-single-active-consumer");
      if (sac != args->end() && sac->second.type() == proton::BOOLEAN)
        info.IsSerial = proton::get<bool>(sac->second);
    }
  }
  info.ConsumerCount = static_cast<std::uint32_t>(Unsigned(*m, "consumer_count").value_or(0));
  info.MessageCount = Unsigned(*m, "message_count").value_or(0);
  return info;
}

namespace {

// A count of the queue's description: absent is 0; anything but a whole number the count can hold
// (a negative one, one past its range, which the reader keeps as a floating-point number, or
// another type) is a broken description.
template <typename T>
T CountOf(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return 0;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    const auto value = it->get<std::uint64_t>();
    if (value <= std::numeric_limits<T>::max()) return static_cast<T>(value);
  }
  throw std::out_of_range(std::string("\"") + key + "\" is not a count");
}

}  // namespace

hx::Result<messaging::QueueInfo> QueueInfoFromJson(std::string_view json, const std::string& vhost,
                                                   const std::string& queue) {
  try {
    auto doc = hx::json::ParseOrThrow(json);
    messaging::QueueInfo info;
    info.Host = vhost;
    info.Name = queue;
    info.Type = doc.value("type", std::string());
    if (doc.contains("arguments") && doc["arguments"].is_object()) {
      auto& a = doc["arguments"];
      if (a.contains("x-single-active-consumer") && a["x-single-active-consumer"].is_boolean())
        info.IsSerial = a["x-single-active-consumer"].get<bool>();
    }
    info.ConsumerCount = CountOf<std::uint32_t>(doc, "consumers");
    info.MessageCount = CountOf<std::uint64_t>(doc, "messages");
    return info;
  } catch (const std::exception& e) {
    return hx::Fail(hx::kCorrupt, std::string("invalid queue description: ") + e.what());
  }
}

hx::Result<std::shared_ptr<ManagementClient>> OpenNodeManagement(std::stop_token stop,
                                                                 Connection& conn) {
  auto pair = conn.OpenLinkPair(stop, std::string(kManagementNode));
  if (!pair) return hx::Fail(pair.error());
  return std::shared_ptr<ManagementClient>(std::make_shared<NodeManagement>(conn.VHost(), *pair));
}

std::shared_ptr<ManagementClient> NewHttpManagement(ManagementApi api, std::string vhost) {
  return std::make_shared<HttpManagement>(std::move(api), std::move(vhost));
}

}  // namespace hx::orchestrator::rabbitmq
