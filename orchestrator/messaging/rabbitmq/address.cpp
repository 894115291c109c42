/*
 * Builds broker addresses for queues and exchanges and shortens dead-letter text. The version
 * string is first turned into a generation, which the two address functions then take to choose
 * the path prefix and whether names are percent-encoded. The functions keep no state between
 * calls.
 */
#include "orchestrator/messaging/rabbitmq/address.h"

#include <charconv>
#include <vector>

#include "orchestrator/tenants/http_client.h"
#include "orchestrator/tenants/tenants.h"

namespace hx::orchestrator::rabbitmq {

BrokerGeneration GenerationFromVersion(std::string_view version) {
  int major = 0;
  // Parsing stops at the first non-digit: "3.10.8" gives 3, so kLegacy. Empty text, "v3" or a
  // number too big for int fails and counts as kNative.
  auto [ptr, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || ptr == version.data()) return BrokerGeneration::kNative;
  return major < 4 ? BrokerGeneration::kLegacy : BrokerGeneration::kNative;
}

std::string QueueAddress(BrokerGeneration gen, std::string_view queue) {
  if (gen == BrokerGeneration::kLegacy) return "/amq/queue/" + std::string(queue);
  return "/queues/" + http::EscapePathSegment(queue);
}

std::string ExchangeAddress(BrokerGeneration gen, std::string_view exchange,
                            std::string_view key) {
  if (gen == BrokerGeneration::kLegacy) {
    std::string out = "/exchange/" + std::string(exchange);
    if (!key.empty()) out += "/" + std::string(key);
    return out;
  }
  std::string out = "/exchanges/" + http::EscapePathSegment(exchange);
  if (!key.empty()) out += "/" + http::EscapePathSegment(key);
  return out;
}

std::string TruncateDLQDetails(std::string_view details) {
  constexpr std::size_t kMax = 512;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::string joined;
  std::size_t pos = 0;
  // With <=, pos may equal the size, for empty text or after a final newline; that pass sees an
  // empty line and nl + 1 ends the loop.
  while (pos <= details.size()) {
    auto nl = details.find('\n', pos);
    if (nl == std::string_view::npos) nl = details.size();
    auto line = details.substr(pos, nl - pos);
    auto b = line.find_first_not_of(kBlank);
    if (b != std::string_view::npos) {
      auto e = line.find_last_not_of(kBlank);
      if (!joined.empty()) joined += "; ";
      joined += line.substr(b, e - b + 1);
    }
    pos = nl + 1;
  }
  if (joined.size() <= kMax) return joined;
  // Never split a multi-byte sequence: step back over continuation bytes (10xxxxxx).
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  // The dots come on top of the limit: a three-byte character starting at index 511 moves cut from
  // 512 to 511, giving 514 bytes.
  return joined.substr(0, cut) + "...";
}

std::string TenantFromVHost(std::string_view vhost) { return tenants::GetTenantFromVHost(vhost); }

}  // namespace hx::orchestrator::rabbitmq
