// Items per second from NewEvent calls to stored background jobs, against raw inserts of the same
// job documents through the same client library, on the same MongoDB-wire server in one run.
//
//   hx_messenger_bench [mongodb-uri] [events] [items-per-event]
// The URI defaults to $HX_TEST_MONGO, then mongodb://127.0.0.1:27017.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "messenger/internal/server/grpc_server.h"
#include "messenger/internal/storage/storage.h"
#include "messenger/internal/storage/writer/mongo_writer.h"
#include "messenger/internal/storage/writer/writer.h"
#include "messenger/internal/storage/reader/reader.h"
#include "messenger/pkg/mongodb/jobs.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/pool/pool.h"
#include "proto/pb/service.grpc.pb.h"

using namespace hx::messenger;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'b');

event::Event MakeEvent(const std::string& network, int items, int base) {
  event::Event e;
  e.set_network_id(network);
  for (int i = 0; i < items; ++i) {
    auto* it = e.add_items();
    it->set_action(event::SCAN);
    it->set_item_id("0a0b0c0d.0" + std::to_string(base + i));
    it->set_fullpath("\\\\srv\\share\\folder\\file-" + std::to_string(base + i) + ".txt");
    it->set_size(4096);
    it->set_modified_at(1700000000);
  }
  return e;
}

// Stored job documents, counted by the server (cheap next to reading them back).
int64_t CountJobs(const hx::mongo::Client& client, const std::string& db) {
  auto reply = client.database(db).RunCommand(
      hx::mongo::Document().Append("count", mongodb::kJobQueueCollection));
  if (!reply) return -1;
  auto n = reply->view().GetInt64("n");
  return n ? *n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("HX_TEST_MONGO");
  std::string uri = argc > 1 ? argv[1] : (env ? env : "mongodb://127.0.0.1:27017");
  int events = argc > 2 ? std::atoi(argv[2]) : 200;
  int per_event = argc > 3 ? std::atoi(argv[3]) : 1000;
  hx::log::SetDefault(hx::log::Logger(hx::log::Level::kError, {}));

  hx::mongo::ClientOptions options;
  options.uri = uri;
  auto client = hx::mongo::Client::Connect(options);
  if (!client || !client->Ping(std::chrono::seconds(5))) {
    std::printf("no MongoDB-wire server at %s: skipped\n", uri.c_str());
    return 0;
  }
  const std::string tenant = "bench" + std::to_string(::getpid());
  const std::string network_id = "5f1d7a2b9c3e4d5f6a7b8c9d";
  const std::string db = mongodb::WithTenant(mongodb::kCloudDb, tenant);
  const int64_t total = int64_t{events} * per_event;
  std::printf("messenger store benchmark: %d events x %d items = %lld items, chunk 1000, %s\n",
              events, per_event, static_cast<long long>(total), uri.c_str());

  // A: the messenger's path, gRPC call to stored job.
  hx::messenger::network::LiveNetworks live;
  live.Add({network_id, tenant, "\\\\srv\\share", 1});
  auto chain = writer::NewChunkWriter(
      writer::NewRetryWriter(std::make_shared<writer::MongoWriter>(*client, &live,
                                                                   std::chrono::seconds(30)),
                             5, std::chrono::seconds(1)),
      1000);
  auto storage = storage::NewStorageService(reader::NewNoopReader(), chain);
  hx::Context ctx;
  auto pool = hx::NewPool(ctx, hx::log::Default(), 3 * std::thread::hardware_concurrency());
  config::Config config;
  config.server.grpc.addr = "127.0.0.1:0";
  config.server.grpc.auth.token = kToken;
  auto endpoint = server::GrpcEndpoint::Start(config, storage, [&](std::function<void()> job) {
    pool->Submit(std::move(job));
    return hx::Status{};
  });
  if (!endpoint) {
    std::printf("cannot start the gRPC service: %s\n", endpoint.error().message().c_str());
    return 0;
  }
  auto stub = service::NetworkService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string((*endpoint)->Port()), grpc::InsecureChannelCredentials()));
  std::vector<event::Event> batch;
  for (int i = 0; i < events; ++i) batch.push_back(MakeEvent(network_id, per_event, i * per_event));

  auto start = Clock::now();
  for (const auto& e : batch) {
    grpc::ClientContext call;
    call.AddMetadata("authorization", kToken);
    ::network::Acknowledge ack;
    if (!stub->NewEvent(&call, e, &ack).ok() || !ack.ack()) {
      std::printf("NewEvent failed\n");
      return 0;
    }
  }
  const int64_t jobs = int64_t{events} * ((per_event + 999) / 1000);
  while (CountJobs(*client, db) < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double messenger_s = std::chrono::duration<double>(Clock::now() - start).count();
  (void)client->database(db).Drop();

  // B: the same job documents inserted directly, 1000 items per document, in insert_many calls
  // of the same number of documents as one event makes.
  std::vector<hx::mongo::Document> docs;
  for (const auto& e : batch) {
    for (int s = 0; s < e.items_size(); s += 1000) {
      event::Event chunk;
      chunk.set_network_id(e.network_id());
      for (int i = s; i < std::min(s + 1000, e.items_size()); ++i) *chunk.add_items() = e.items(i);
      docs.push_back(mongodb::ToJobDocument(chunk));
    }
  }
  const size_t per_call = std::max<size_t>(1, docs.size() / batch.size());
  auto queue = client->collection(db, mongodb::kJobQueueCollection);
  start = Clock::now();
  for (size_t i = 0; i < docs.size(); i += per_call) {
    auto n = std::min(per_call, docs.size() - i);
    if (!queue.InsertMany(std::span(docs.data() + i, n))) {
      std::printf("insert_many failed\n");
      return 0;
    }
  }
  double raw_s = std::chrono::duration<double>(Clock::now() - start).count();
  (void)client->database(db).Drop();

  double messenger_rate = total / messenger_s, raw_rate = total / raw_s;
  std::printf("messenger (NewEvent -> stored jobs): %10.0f items/s  (%.2f s)\n", messenger_rate,
              messenger_s);
  std::printf("raw insert_many of the same jobs:   %10.0f items/s  (%.2f s)\n", raw_rate, raw_s);
  std::printf("ratio messenger/raw: %.2f (bar: 0.80)\n", messenger_rate / raw_rate);
  return 0;
}
