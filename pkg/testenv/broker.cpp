/*
 * Drives a RabbitMQ server for tests through its HTTP management API, using libcurl and JSON.
 * Broker::At splits the API address into a bare base URL and the credentials; the other operations
 * build escaped paths and send them through Api, which opens a new handle for each call. MakeVHost
 * records the virtual hosts, and the destructor deletes the recorded ones along with what they
 * hold. BrokerTest::SetUp obtains the broker first, then the tenant's virtual host if one is
 * wanted, then runs Prepare.
 */
#include "pkg/testenv/broker.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace hx::testenv {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};

// The global set-up runs once, before the first easy handle; it sits here because Escape is static
// and can be called without a Broker.
CURL* Easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// One part of an URL, percent-decoded; empty when it has none.
std::string Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_URLDECODE) != CURLUE_OK) return "";
  // libcurl allocated the text, so it is released with curl_free, after the returned string has
  // been built from it.
  std::unique_ptr<char, CurlFree> owned(text);
  return text;
}

// The status 0 that Api gives for no answer counts as a failure too.
bool Ok(long status) { return status >= 200 && status < 300; }

}  // namespace

std::expected<std::unique_ptr<Broker>, std::string> Broker::FromEnvironment() {
  auto amqp = Server("HX_TEST_AMQP");
  if (!amqp) return std::unexpected("HX_TEST_AMQP");
  auto api = Server("HX_TEST_RABBIT_HTTP");
  if (!api) return std::unexpected("HX_TEST_RABBIT_HTTP");
  return At(*amqp, *api);
}

std::expected<std::unique_ptr<Broker>, std::string> Broker::At(const std::string& amqp,
                                                               const std::string& api) {
  std::unique_ptr<Broker> b(new Broker());
  b->amqp_ = amqp;
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, api.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("HX_TEST_RABBIT_HTTP (not an URL)");
  }
  b->user_ = Part(url.get(), CURLUPART_USER);
  b->password_ = Part(url.get(), CURLUPART_PASSWORD);
  // Clearing both parts keeps the credentials out of the base URL; they were read above, and Api
  // passes them as options.
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  b->api_url_ = Part(url.get(), CURLUPART_URL);
  while (!b->api_url_.empty() && b->api_url_.back() == '/') b->api_url_.pop_back();
  return b;
}

Broker::~Broker() {
  for (const auto& v : vhosts_) Api("DELETE", "/api/vhosts/" + Escape(v));
}

std::string Broker::amqp_user() const {
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets libcurl parse a scheme it cannot transfer, such as amqp; without
  // it the address would be refused.
  if (curl_url_set(url.get(), CURLUPART_URL, amqp_.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return "";
  }
  return Part(url.get(), CURLUPART_USER);
}

long Broker::Api(const std::string& method, const std::string& path, const std::string& body,
                 std::string* out) {
  std::unique_ptr<CURL, CurlFree> curl(Easy());
  if (!curl) return 0;
  std::string answer;
  const std::string target = api_url_ + path;
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "content-type: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  // Names the method even when a body is given, since CURLOPT_POSTFIELDS alone would make the
  // request a POST.
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password_.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (!body.empty()) {
    // libcurl does not copy these bytes, so body must stay alive until the transfer is done, as it
    // does here.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // The plus turns the lambda into a plain function pointer, which a variadic C call needs.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* to) -> size_t {
                     static_cast<std::string*>(to)->append(data, size * n);
                     return size * n;
                   });
  if (curl_easy_perform(curl.get()) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Filled for an HTTP error status as well; when the transfer itself fails, *out stays untouched.
  if (out) *out = std::move(answer);
  return status;
}

std::string Broker::Escape(std::string_view text) {
  std::unique_ptr<CURL, CurlFree> curl(Easy());
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

bool Broker::MakeVHost(const std::string& vhost, const std::string& user) {
  // Recorded before the request, so a host that was created but got no permissions is still
  // deleted. The search keeps a repeated name from being listed twice.
  if (std::find(vhosts_.begin(), vhosts_.end(), vhost) == vhosts_.end()) vhosts_.push_back(vhost);
  const std::string v = Escape(vhost);
  return Ok(Api("PUT", "/api/vhosts/" + v)) &&
         Ok(Api("PUT", "/api/permissions/" + v + "/" + Escape(user.empty() ? user_ : user),
                R"({"configure":".*","write":".*","read":".*"})"));
}

bool Broker::MakeQueue(const std::string& vhost, const std::string& queue,
                       const std::string& arguments) {
  // The arguments go into the body as they are, so they must already be JSON text.
  return Ok(Api("PUT", "/api/queues/" + Escape(vhost) + "/" + Escape(queue),
                R"({"durable":true,"auto_delete":false,"arguments":)" + arguments + "}"));
}

bool Broker::MakeExchange(const std::string& vhost, const std::string& exchange,
                          const std::string& type) {
  return Ok(Api("PUT", "/api/exchanges/" + Escape(vhost) + "/" + Escape(exchange),
                nlohmann::json{{"type", type}, {"durable", true}}.dump()));
}

bool Broker::Bind(const std::string& vhost, const std::string& exchange, const std::string& queue,
                  const std::string& routing_key) {
  return Ok(Api("POST",
                "/api/bindings/" + Escape(vhost) + "/e/" + Escape(exchange) + "/q/" + Escape(queue),
                nlohmann::json{{"routing_key", routing_key}}.dump()));
}

nlohmann::json Broker::Take(const std::string& vhost, const std::string& queue, int count,
                            const std::string& ackmode) {
  std::string body;
  Api("POST", "/api/queues/" + Escape(vhost) + "/" + Escape(queue) + "/get",
      nlohmann::json{{"count", count}, {"ackmode", ackmode}, {"encoding", "auto"}}.dump(), &body);
  // Parsing without exceptions gives a discarded value for bad text. Neither that nor an error
  // object is an array, so both end as an empty one.
  auto j = nlohmann::json::parse(body.empty() ? "[]" : body, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

int Broker::CloseConnections(const std::string& vhost) {
  std::string body;
  if (!Ok(Api("GET", "/api/vhosts/" + Escape(vhost) + "/connections", "", &body))) return 0;
  auto list = nlohmann::json::parse(body, nullptr, false);
  int closed = 0;
  if (list.is_array())
    for (const auto& c : list)
      if (c.contains("name") && c["name"].is_string() &&
          Ok(Api("DELETE", "/api/connections/" + Escape(c["name"].get<std::string>()))))
        ++closed;
  return closed;
}

void BrokerTest::SetUp() {
  // Leaves SetUp when there is no broker, so nothing below meets a null broker_; a failed
  // MakeVHost likewise keeps Prepare from running.
  HX_REQUIRE_BROKER(broker_);
  if (!tenant_prefix_.empty()) {
    tenant_ = UniqueName(tenant_prefix_);
    vhost_ = "hx-server-" + tenant_;
    ASSERT_TRUE(broker_->MakeVHost(vhost_)) << vhost_;
  }
  Prepare();
}

}  // namespace hx::testenv
