#include "messenger/fuzz/fuzz_inputs.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "messenger/internal/server/grpc_server.h"
#include "messenger/internal/server/http_server.h"
#include "messenger/internal/storage/fake_storage.h"
#include "messenger/internal/storage/reader/network_record.h"
#include "messenger/internal/storage/token_storage.h"
#include "messenger/pkg/util/util.h"
#include "pkg/fuzzing/bson_input.h"
#include "pkg/fuzzing/http_exchange.h"
#include "pkg/fuzzing/invariant.h"
#include "pkg/log/log.h"

namespace hx::messenger::fuzz {
namespace {

// The in-memory token store of the event API below.
const std::shared_ptr<storage::testing::MapTokens>& TheTokens() {
  static auto* tokens = new std::shared_ptr<storage::testing::MapTokens>(
      std::make_shared<storage::testing::MapTokens>());
  return *tokens;
}

// The event API over in-memory storage, made once for the process and serving to its end.
server::HttpApi& TheApi() {
  static server::HttpApi* api = [] {
    // Every record is still made (the requests' texts go into them), and none is written.
    hx::log::SetDefault(hx::log::Logger(hx::log::Level::kDebug, {}));
    config::Config config;
    config.server.http.addr = "127.0.0.1:0";
    config.server.http.auth.token = std::string(64, 't');
    auto storage = std::make_shared<storage::testing::FakeStorage>();
    storage->networks.push_back({});
    auto started =
        server::HttpApi::Start(config, storage, TheTokens(), [](std::function<void()> job) {
          job();
          return hx::Status{};
        });
    hx::fuzz::Check(started.has_value() && *started != nullptr, "the event API starts");
    server::HttpApi* made = started->release();
    std::thread([made] { (void)made->Serve(); }).detach();
    return made;
  }();
  return *api;
}

// The gRPC server over in-memory storage, made once for the process and serving to its end.
struct Grpc {
  Grpc() {
    hx::log::SetDefault(hx::log::Logger(hx::log::Level::kDebug, {}));
    config.server.grpc.addr = "127.0.0.1:0";
    config.server.grpc.auth.token = std::string(64, 'k');
    auto started = server::GrpcEndpoint::Start(config, storage, [](std::function<void()> job) {
      job();
      return hx::Status{};
    });
    hx::fuzz::Check(started.has_value() && (*started)->Serving(), "the gRPC server starts");
    endpoint = std::move(*started);
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(endpoint->Port()),
                                  grpc::InsecureChannelCredentials());
  }
  config::Config config;
  std::shared_ptr<storage::testing::FakeStorage> storage =
      std::make_shared<storage::testing::FakeStorage>();
  std::unique_ptr<server::GrpcEndpoint> endpoint;
  std::shared_ptr<grpc::Channel> channel;
};

Grpc& TheGrpc() {
  static Grpc* grpc = new Grpc;
  return *grpc;
}

// A metadata name a client may send: lower-case letters, digits, "-", "_" and ".", and not one
// of the transport's own ("grpc-..."), never ending in "-bin".
std::string MetadataName(std::string_view text) {
  static constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyz0123456789-_.";
  std::string name = "x-";
  for (char c : text) name += kAllowed[static_cast<unsigned char>(c) % kAllowed.size()];
  if (name.ends_with("-bin")) name += "x";
  return name;
}

// A metadata value a client may send: printable ASCII.
std::string MetadataValue(std::string_view text) {
  std::string value;
  for (char c : text) value += static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5F);
  return value;
}

}  // namespace

void LenientTexts(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const long long v = util::ParseIntLenient(text);
  hx::fuzz::Check(util::ParseIntLenient(std::to_string(v)) == v, "lenient integer reads back");
  (void)util::ParseBoolLenient(text);
}

void HttpRequests(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  hx::fuzz::CheckStatusLine(hx::fuzz::ExchangeHttp(TheApi().Port(), request));
}

void TokenPaths(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const bool uuid = storage::IsRequestToken(token);
  if (uuid) {
    for (std::size_t i = 0; i < token.size(); ++i) {
      const char c = token[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      hx::fuzz::Check(i == 8 || i == 13 || i == 18 || i == 23 ? c == '-' : hex,
                      "a UUID text has hex digits and dashes at their places");
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string request = "GET /api/v1/event/token/";
  for (char c : token) {
    request += '%';
    request += kHex[static_cast<unsigned char>(c) >> 4];
    request += kHex[static_cast<unsigned char>(c) & 15];
  }
  request += " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(64, 't') +
             "\r\nConnection: close\r\n\r\n";
  const int reads = TheTokens()->gets;
  const std::string reply = hx::fuzz::ExchangeHttp(TheApi().Port(), request);
  hx::fuzz::CheckStatusLine(reply);
  const bool read = TheTokens()->gets != reads;
  hx::fuzz::Check(read == (uuid && !token.empty()), "only a UUID text reaches the status store");
  if (!uuid && !reply.empty()) {
    hx::fuzz::Check(reply.starts_with("HTTP/1.1 400") || reply.starts_with("HTTP/1.1 404"),
                    "a token path that is no UUID text is refused");
  }
}

void GrpcCalls(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return;
  const unsigned flags = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  auto line = [&input] {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view text = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    return text;
  };
  Grpc& g = TheGrpc();
  const std::string& token = g.config.server.grpc.auth.token;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  std::optional<std::string> authorization;
  const std::string_view first = line();
  if ((flags & 1) != 0) authorization = (flags & 2) != 0 ? token : MetadataValue(first);
  if (authorization) ctx.AddMetadata("authorization", *authorization);
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    const std::string_view field = line();
    if (field.empty()) break;
    const std::size_t eq = std::min(field.find('='), field.size());
    ctx.AddMetadata(MetadataName(field.substr(0, eq)),
                    MetadataValue(field.substr(std::min(eq + 1, field.size()))));
  }
  const int stored = g.storage->stored;
  const grpc::Slice slice(input.data(), input.size());
  const grpc::ByteBuffer message(&slice, 1);
  grpc::GenericStub stub(g.channel);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, "/service.NetworkService/NewEvent", message, &cq);
  call->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  hx::fuzz::Check(cq.Next(&tag, &ok) && tag == reinterpret_cast<void*>(1), "the call ends");
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  hx::fuzz::Check(status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED,
                  "every call is answered");
  if (authorization != token) {
    hx::fuzz::Check(status.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
                        status.error_message() == "failed to validate token",
                    "a call without the token is refused as unauthenticated");
    hx::fuzz::Check(g.storage->stored == stored, "a refused call stores nothing");
  }
}

void NetworkRecords(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  if (!hx::fuzz::ReadBson(data, size, doc)) return;
  auto n = reader::NetworkFromExternal(hx::mongo::DocumentView(&doc), "tenant");
  if (!n) return;
  hx::fuzz::Check(n->tenant == "tenant", "a network belongs to its tenant");
  hx::fuzz::Check(n->network_id.empty() ||
                      (n->network_id.size() == 24 &&
                       n->network_id.find_first_not_of("0123456789abcdef") == std::string::npos),
                  "a network id is an object id in hexadecimal");
}

}  // namespace hx::messenger::fuzz
