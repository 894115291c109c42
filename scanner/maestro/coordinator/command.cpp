// scanner/maestro/coordinator/command.cpp: the queued form of a network command.
#include <cstring>
#include <nlohmann/json.hpp>

#include "pkg/json/depth.h"
#include "scanner/maestro/coordinator/coordinator.h"

namespace hx::scanner::maestro {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

hx::Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return hx::Fail(hx::kCorrupt, "illegal base64 data: bad length");
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      uint32_t d = 0;
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
      } else {
        const char* p = pad == 0 && c != '\0' ? std::strchr(kB64, c) : nullptr;
        if (p == nullptr) return hx::Fail(hx::kCorrupt, "illegal base64 data");
        d = uint32_t(p - kB64);
      }
      v = (v << 6) | d;
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

}  // namespace

std::string_view CommandType(NetworkCommand::Kind kind) {
  switch (kind) {
    case NetworkCommand::Kind::kSpawn:
      return "spawn";
    case NetworkCommand::Kind::kStop:
      return "stop";
    case NetworkCommand::Kind::kReindex:
      return "reindex";
  }
  return "";
}

std::string EncodeCommand(const NetworkCommand& command) {
  nlohmann::ordered_json j;
  j["type"] = std::string(CommandType(command.kind));
  j["data"] = Base64Encode(command.networkId);
  return j.dump();
}

hx::Result<NetworkCommand> DecodeCommand(std::string_view value) {
  auto j = hx::json::Parse(value);
  if (j.is_discarded() || !j.is_object()) return hx::Fail(hx::kCorrupt, "invalid command JSON");
  std::string type;
  std::string data;
  if (auto t = j.find("type"); t != j.end()) {
    if (!t->is_string()) return hx::Fail(hx::kCorrupt, "command type is not a string");
    type = t->get<std::string>();
  }
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_string()) return hx::Fail(hx::kCorrupt, "command data is not a string");
    auto bytes = Base64Decode(d->get<std::string>());
    if (!bytes) return hx::Fail(bytes.error());
    data = std::move(*bytes);
  }
  NetworkCommand cmd{.networkId = std::move(data)};
  if (type == "spawn")
    cmd.kind = NetworkCommand::Kind::kSpawn;
  else if (type == "stop")
    cmd.kind = NetworkCommand::Kind::kStop;
  else if (type == "reindex")
    cmd.kind = NetworkCommand::Kind::kReindex;
  else
    return hx::Fail(hx::kInvalidArgument, "unknown command type " + type);
  return cmd;
}

}  // namespace hx::scanner::maestro
