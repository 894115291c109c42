// The fields the orchestrator reads from a received AMQP message, kept apart from the connection
// so that they can be read (and fuzzed) without it.
#include "orchestrator/messaging/rabbitmq/connection.h"

#include <proton/annotation_key.hpp>
#include <proton/binary.hpp>
#include <proton/codec/encoder.hpp>
#include <proton/error.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>

namespace hx::orchestrator::rabbitmq {
namespace {

std::optional<std::string> StringAnnotation(const proton::message& m, const char* key) {
  const auto& ann = m.message_annotations();
  proton::annotation_key k{proton::symbol(key)};
  if (!ann.exists(k)) return std::nullopt;
  proton::value v = ann.get(k);
  if (v.type() != proton::STRING) return std::nullopt;
  return proton::get<std::string>(v);
}

// The annotations the orchestrator reads.
void ReadAnnotations(const proton::message& m, IncomingMessage& out) {
  out.trace = StringAnnotation(m, "x-trace-chain");
  out.publisher_topic = StringAnnotation(m, "x-queue-publisher-topic");
  out.routing_key = StringAnnotation(m, "x-routing-key");
  const auto& ann = m.message_annotations();
  proton::annotation_key nb{proton::symbol("x-not-before")};
  if (ann.exists(nb)) {
    proton::value v = ann.get(nb);
    out.not_before.kind = NotBeforeValue::Kind::kInteger;
    switch (v.type()) {
      case proton::LONG: out.not_before.value = proton::get<std::int64_t>(v); break;
      case proton::ULONG:
        out.not_before.value = static_cast<std::int64_t>(proton::get<std::uint64_t>(v));
        break;
      case proton::UINT: out.not_before.value = proton::get<std::uint32_t>(v); break;
      case proton::INT: out.not_before.value = proton::get<std::int32_t>(v); break;
      default: out.not_before.kind = NotBeforeValue::Kind::kUnsupported; break;
    }
  }
}

}  // namespace

// The client library reads a message's sections only when they are asked for, and throws on
// one it cannot read (an annotation keyed by neither a symbol nor a number, a message-id of a
// type an id cannot have). Such a part holds nothing the orchestrator reads: the message goes on
// without it instead of the exception ending the connection's loop.
IncomingMessage DecodeMessage(const proton::message& m) {
  IncomingMessage out;
  try {
    proton::message_id id = m.id();
    if (id.type() == proton::STRING) out.message_id = proton::get<std::string>(id);
  } catch (const proton::error&) {
    out.message_id.reset();
  }
  try {
    ReadAnnotations(m, out);
  } catch (const proton::error&) {
    out.trace.reset();
    out.publisher_topic.reset();
    out.routing_key.reset();
    out.not_before = {};
  }
  const proton::value& body = m.body();
  if (m.inferred() && body.type() == proton::BINARY) {
    auto bin = proton::get<proton::binary>(body);
    out.data = std::string(bin.begin(), bin.end());
  }
  return out;
}

void PutNullBodyIfEmpty(proton::message& m) {
  if (!m.body().empty()) return;
  m.body().clear();
  proton::codec::encoder(m.body()) << proton::null();
}

}  // namespace hx::orchestrator::rabbitmq
