#include "orchestrator/messaging/messaging.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "pkg/json/depth.h"

namespace hx::orchestrator::messaging {

const std::error_code kStopSignal = hx::Sentinel("received stop signal");
const std::error_code kScheduleEncode = hx::Sentinel("failed to encode scheduled message");

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size()) return std::nullopt;
      break;
    }
    const char* p = std::strchr(kAlphabet, c);
    if (p == nullptr || c == '\0') return std::nullopt;
    v = (v << 6) | static_cast<std::uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string ToJson(const QueueInfo& info) {
  nlohmann::ordered_json j;
  j["host"] = info.Host;
  j["name"] = info.Name;
  j["type"] = info.Type;
  j["is_serial"] = info.IsSerial;
  j["consumer_count"] = info.ConsumerCount;
  j["message_count"] = info.MessageCount;
  return j.dump();
}

std::string ToJson(const ScheduledMessage& m) {
  nlohmann::ordered_json j;
  j["queue"] = m.Queue;
  j["tenant"] = m.Tenant;
  j["message_id"] = m.MessageId;
  j["trace"] = m.Trace;
  j["topic"] = m.Topic;
  if (m.Data) {
    j["data"] = Base64(*m.Data);
  } else {
    j["data"] = nullptr;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

hx::Result<ScheduledMessage> ScheduledMessageFromJson(std::string_view json) {
  auto j = hx::json::Parse(json);
  if (j.is_discarded() || !j.is_object())
    return hx::Fail(hx::kCorrupt, "scheduled message is not a JSON object");
  ScheduledMessage m;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.Queue = text("queue");
  m.Tenant = text("tenant");
  m.MessageId = text("message_id");
  m.Trace = text("trace");
  m.Topic = text("topic");
  if (auto it = j.find("data"); it != j.end() && it->is_string()) {
    auto data = Unbase64(it->get<std::string>());
    if (!data) return hx::Fail(hx::kCorrupt, "scheduled message data is not Base64");
    m.Data = std::move(*data);
  }
  return m;
}

}  // namespace hx::orchestrator::messaging
