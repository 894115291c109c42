// orchestrator/messaging/rabbitmq/address.h: what differs between broker generations, and the
// text rules of dead-letter details.
//
// The broker names itself in the properties of its open frame ("product", "version"). A broker
// before version 4 takes the addresses /amq/queue/<queue> and /exchange/<exchange>/<key> and has
// no AMQP management node; from version 4 on it takes /queues/<queue> and
// /exchanges/<exchange>/<key> (each part percent-encoded) and answers management requests.
#pragma once

#include <string>
#include <string_view>

namespace hx::orchestrator::rabbitmq {

enum class BrokerGeneration { kLegacy, kNative };

// From the open frame's "version" property ("3.10.8"); an unknown or missing version counts as
// the current generation.
BrokerGeneration GenerationFromVersion(std::string_view version);

std::string QueueAddress(BrokerGeneration gen, std::string_view queue);
// An empty key gives the address of the exchange alone.
std::string ExchangeAddress(BrokerGeneration gen, std::string_view exchange, std::string_view key);

// Dead-letter details made short: the lines trimmed, blank ones dropped, the rest joined with
// "; "; longer than 512 bytes: cut at the last code-point boundary at or before 512 bytes, then
// "...".
std::string TruncateDLQDetails(std::string_view details);

// The tenant of a virtual host ("hx-server-acme" → "acme"; other names whole).
std::string TenantFromVHost(std::string_view vhost);

}  // namespace hx::orchestrator::rabbitmq
