// Each test server answers its real protocol: a value through etcd's JSON gateway, a key
// through memcached, a message through RabbitMQ's AMQP 1.0 plugin on the test vhost and a
// document through the MongoDB wire protocol. A failure here means the servers started by
// scripts/servers.sh are not what the other integration tests expect.
#include <curl/curl.h>
#include <libmemcached/memcached.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <string>

#include "pkg/testenv/testenv.h"

namespace {

using nlohmann::json;

// `status` stays 0 and `error` is set when the transfer itself fails; a completed transfer leaves
// `error` empty whatever its HTTP status.
struct HttpReply {
  long status = 0;
  std::string body;
  std::string error;
};

// One HTTP request through libcurl; the URL may carry user:password.
HttpReply Http(const std::string& method, const std::string& url, const std::string& body = "") {
  HttpReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // curl keeps a pointer to this list, so it is freed only after the request has been performed.
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // POST and PUT set the fields even for an empty body, so that curl sends a zero-length one; a
  // DELETE without a body skips this. curl does not copy the data, so `body` must live until the
  // request is done.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning a count other than n * m would make curl abort the transfer.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t n, size_t m, void* out) {
        static_cast<std::string*>(out)->append(p, n * m);
        return n * m;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  // An HTTP status such as 404 still counts as CURLE_OK here, so callers check `status` as well as
  // `error`.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// etcd's JSON gateway carries keys and values as base64. "hello etcd" has 10 bytes: three full
// groups give 12 characters, and the last byte gives "ZA==", 16 in all. Empty input gives an empty
// string.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended over their neighbours. For
    // "hel", v is 0x68656C and v >> 18 is 26, the letter 'a'.
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // One byte left over: 8 bits fill two characters, and two '=' complete the group of four.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over: 16 bits fill three characters, and one '=' completes the group.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(ServersIt, EtcdStoresAndReturnsAValue) {
  // Declares the string `etcd` and ends the test here when the variable is not set.
  HX_REQUIRE_SERVER(etcd, "HX_TEST_ETCD");
  const std::string base = "http://" + etcd + "/v3/kv/";
  const std::string key = Base64(hx::testenv::UniqueName("/hx-test/servers"));
  const std::string value = Base64("hello etcd");

  HttpReply put = Http("POST", base + "put", json{{"key", key}, {"value", value}}.dump());
  ASSERT_EQ(put.error, "");
  ASSERT_EQ(put.status, 200) << put.body;

  HttpReply range = Http("POST", base + "range", json{{"key", key}}.dump());
  ASSERT_EQ(range.status, 200) << range.error << range.body;
  json got = json::parse(range.body);
  // A missing "kvs" reads as null with size 0, so a key that was not found fails here before the
  // element is accessed.
  ASSERT_EQ(got["kvs"].size(), 1u) << range.body;
  // Both sides are still base64, so nothing needs decoding.
  EXPECT_EQ(got["kvs"][0]["value"], value);

  HttpReply del = Http("POST", base + "deleterange", json{{"key", key}}.dump());
  EXPECT_EQ(del.status, 200) << del.error << del.body;
}

TEST(ServersIt, MemcachedStoresAndReturnsAValue) {
  HX_REQUIRE_SERVER(server, "HX_TEST_MEMCACHED");
  const std::string config = "--SERVER=" + server;
  std::unique_ptr<memcached_st, decltype(&memcached_free)> mc(
      memcached(config.c_str(), config.size()), memcached_free);
  ASSERT_NE(mc, nullptr) << "bad libmemcached configuration " << config;

  const std::string key = hx::testenv::UniqueName("hx-test-servers");
  const std::string value = "hello memcached";
  // The entry expires after 60 seconds, so it goes away even if the test stops before the delete
  // below.
  memcached_return_t rc =
      memcached_set(mc.get(), key.data(), key.size(), value.data(), value.size(), 60, 0);
  ASSERT_EQ(rc, MEMCACHED_SUCCESS) << memcached_last_error_message(mc.get());

  size_t length = 0;
  uint32_t flags = 0;
  char* got = memcached_get(mc.get(), key.data(), key.size(), &length, &flags, &rc);
  ASSERT_EQ(rc, MEMCACHED_SUCCESS) << memcached_last_error_message(mc.get());
  ASSERT_NE(got, nullptr);
  // Built from the returned length, since the value is raw bytes and not a C string to be
  // measured.
  EXPECT_EQ(std::string(got, length), value);
  // libmemcached allocates the value with malloc and leaves freeing it to the caller.
  free(got);
  memcached_delete(mc.get(), key.data(), key.size(), 0);
}

// Sends one message to a queue and reads it back on a second link. Every link has a name of
// its own, and nothing waits for a link to close (the broker does not answer a link close).
class RoundTrip : public proton::messaging_handler {
 public:
  // Each callback starts the next step: connect, open the sender, send once there is credit, open
  // the receiver once the broker has accepted the message, then close when it arrives. Closing the
  // connection lets container.run() return.
  RoundTrip(std::string url, std::string vhost, std::string address, std::string body)
      : url_(std::move(url)),
        vhost_(std::move(vhost)),
        address_(std::move(address)),
        body_(std::move(body)) {}

  // Written on the thread that runs the container; the test reads both after that thread has
  // finished.
  std::string error;
  std::string received;

  void on_container_start(proton::container& c) override {
    proton::connection_options co;
    // RabbitMQ takes the virtual host from the host name in the AMQP 1.0 open frame when it
    // carries the "vhost:" prefix.
    co.virtual_host("vhost:" + vhost_);
    // Without this, proton refuses PLAIN on an unencrypted connection.
    co.sasl_allow_insecure_mechs(true);
    co.sasl_allowed_mechs("PLAIN");
    c.connect(url_, co);
  }

  void on_connection_open(proton::connection& conn) override {
    conn.open_sender(address_,
                     proton::sender_options().name(hx::testenv::UniqueName("hx-test-sender")));
  }

  void on_sendable(proton::sender& s) override {
    // on_sendable can fire again whenever the link has credit; the flag keeps it to one message.
    if (sent_) return;
    sent_ = true;
    s.send(proton::message(body_));
  }

  // By now the broker has taken charge of the message, so the receiver reads something known to be
  // queued.
  void on_tracker_accept(proton::tracker& t) override {
    t.connection().open_receiver(
        address_, proton::receiver_options().name(hx::testenv::UniqueName("hx-test-receiver")));
  }

  void on_tracker_reject(proton::tracker& t) override { Fail(t.connection(), "message rejected"); }

  void on_message(proton::delivery& d, proton::message& m) override {
    received = proton::get<std::string>(m.body());
    d.accept();
    d.connection().close();
  }

  void on_session_error(proton::session& s) override {
    Fail(s.connection(), "session: " + s.error().what());
  }
  void on_connection_error(proton::connection& c) override {
    Fail(c, "connection: " + c.error().what());
  }
  // An earlier reason is kept, since a transport failure may be just its consequence. There is no
  // connection left to close in an orderly way.
  void on_transport_error(proton::transport& t) override {
    if (error.empty()) error = "transport: " + t.error().what();
  }
  // Receives the errors that have no handler of their own above, such as those of a sender or
  // receiver link.
  void on_error(const proton::error_condition& e) override { error = e.what(); }

 private:
  // Keeps the first reason and closes the connection, so that a failed round trip ends at once and
  // not at the test's 60-second limit.
  void Fail(proton::connection c, const std::string& what) {
    if (error.empty()) error = what;
    c.close();
  }

  std::string url_, vhost_, address_, body_;
  bool sent_ = false;
};

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

TEST(ServersIt, RabbitMqCarriesAnAmqp10MessageOnTheTestVhost) {
  HX_REQUIRE_SERVER(amqp, "HX_TEST_AMQP");
  HX_REQUIRE_SERVER(http, "HX_TEST_RABBIT_HTTP");
  const std::string vhost = EnvOr("HX_TEST_AMQP_VHOST", "hx-server-test");
  const std::string queue = hx::testenv::UniqueName("hx-test-servers");
  // The vhost and queue go into the path unescaped, so neither may hold characters such as '/'.
  const std::string queue_url = http + "/api/queues/" + vhost + "/" + queue;

  HttpReply made = Http("PUT", queue_url, R"({"durable":true,"auto_delete":false,"arguments":{}})");
  ASSERT_EQ(made.error, "");
  // 201 means the queue was created, 204 that an identical one was already there.
  ASSERT_TRUE(made.status == 201 || made.status == 204) << made.status << " " << made.body;

  // Declared before the container, which calls into it, so that it is destroyed after it.
  RoundTrip handler(amqp, vhost, "/amq/queue/" + queue, "hello amqp");
  proton::container container(handler, hx::testenv::UniqueName("hx-test"));
  // A guard against a broker that never answers: the test then fails instead of hanging.
  auto run = std::async(std::launch::async, [&container] { container.run(); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    container.stop();
    ADD_FAILURE() << "no AMQP round trip within 60 s";
  }
  // Waits for run() to return, also after stop(), and rethrows anything it threw. Only then is it
  // free of races to read the handler's strings.
  run.get();
  EXPECT_EQ(handler.error, "");
  EXPECT_EQ(handler.received, "hello amqp");

  // The queue is durable and not auto-deleted, so it would stay on the broker without this.
  HttpReply gone = Http("DELETE", queue_url);
  EXPECT_EQ(gone.status, 204) << gone.error << gone.body;
}

TEST(ServersIt, MongoInsertsAndFindsADocument) {
  HX_REQUIRE_SERVER(uri_text, "HX_TEST_MONGO");
  // Must come before any other driver call; mongoc_cleanup at the end pairs with it, after every
  // handle is destroyed.
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  ASSERT_NE(uri, nullptr) << error.message;
  // An unreachable server makes the first operation fail after 5 seconds, not the driver's default
  // of 30.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  // The client keeps its own copy of the URI.
  mongoc_uri_destroy(uri);
  ASSERT_NE(client, nullptr);
  // A database of the test's own, so that dropping it at the end removes everything the test
  // wrote.
  const std::string db_name = hx::testenv::UniqueName("hx_test_servers");
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db_name.c_str(), "items");

  bson_oid_t oid;
  // The id is made here and not left to the driver, so the document found can be compared with the
  // one inserted.
  bson_oid_init(&oid, nullptr);
  bson_t* doc = BCON_NEW("_id", BCON_OID(&oid), "name", BCON_UTF8("disk"), "size", BCON_INT32(42));
  bool inserted = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error);
  bson_destroy(doc);
  // A non-fatal check, so a failed insert still reaches the cleanup below.
  EXPECT_TRUE(inserted) << error.message;

  bson_t* filter = BCON_NEW("name", BCON_UTF8("disk"));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
  const bson_t* found = nullptr;
  int count = 0;
  int32_t size = 0;
  bson_oid_t found_id{};
  // `found` belongs to the cursor and is valid until the next call, which is why the id is copied
  // out.
  while (mongoc_cursor_next(cursor, &found)) {
    ++count;
    bson_iter_t it;
    if (bson_iter_init_find(&it, found, "size")) size = bson_iter_int32(&it);
    if (bson_iter_init_find(&it, found, "_id") && BSON_ITER_HOLDS_OID(&it))
      bson_oid_copy(bson_iter_oid(&it), &found_id);
  }
  // mongoc_cursor_next returns false both at the end and on failure; this tells the two apart.
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 42);
  EXPECT_TRUE(bson_oid_equal(&found_id, &oid));

  mongoc_database_t* db = mongoc_client_get_database(client, db_name.c_str());
  EXPECT_TRUE(mongoc_database_drop(db, &error)) << error.message;
  // The database and collection handles depend on the client, so they are destroyed before it.
  mongoc_database_destroy(db);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_cleanup();
}

}  // namespace
