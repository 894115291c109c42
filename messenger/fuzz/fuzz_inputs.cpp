#include "messenger/fuzz/fuzz_inputs.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/fuzzing/bson_input.h"
#include "pkg/fuzzing/http_exchange.h"
#include "pkg/fuzzing/invariant.h"
#include "messenger/internal/server/http_server.h"
#include "messenger/internal/storage/fake_storage.h"
#include "messenger/internal/storage/reader/network_record.h"
#include "messenger/pkg/util/util.h"
#include "pkg/log/log.h"

namespace hx::messenger::fuzz {
namespace {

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
        server::HttpApi::Start(config, storage, std::make_shared<storage::testing::MapTokens>(),
                               [](std::function<void()> job) {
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
