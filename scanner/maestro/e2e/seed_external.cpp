// hx-demo-seed: writes the MongoDB records that make the messenger publish one folder as a
// network: a `sites` record naming the tenant and an `externals` record for the folder. Prints the
// new network id. Used by scripts/demo.sh and bench/outages.sh.
//
//   hx-demo-seed <mongodb uri> <tenant> <folder>
//   hx-demo-seed --drop <mongodb uri> <tenant>     removes what the first form wrote
//   hx-demo-seed --items <mongodb uri> <tenant>    prints "<action> <full path>" for every item
//                                                  of the tenant's event jobs, a line each
#include <mongoc/mongoc.h>

#include <iostream>
#include <string>

#include "pkg/mongo/client.h"
#ifdef _WIN32
#include "os/win32_util.h"
#endif

static hx::mongo::ClientOptions Options(const char* uri) {
  hx::mongo::ClientOptions o;
  o.uri = uri;
  return o;
}

static int Seed(int argc, char** argv) {
  using hx::mongo::Document;
  if (argc == 4 && std::string(argv[1]) == "--drop") {
    auto client = hx::mongo::Client::Connect(Options(argv[2]));
    if (!client) return 1;
    const std::string tenant = argv[3];
    (void)client->database("nelvorclouddb_" + tenant).Drop();
    (void)client->database("nelvorstoragedb_" + tenant).Drop();
    mongoc_client_t* c = mongoc_client_new(argv[2]);
    if (c != nullptr) {
      mongoc_collection_t* sites = mongoc_client_get_collection(c, "nelvorsettings", "sites");
      bson_t* filter = BCON_NEW("name", BCON_UTF8(tenant.c_str()));
      mongoc_collection_delete_many(sites, filter, nullptr, nullptr, nullptr);
      bson_destroy(filter);
      mongoc_collection_destroy(sites);
      mongoc_client_destroy(c);
    }
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--items") {
    auto client = hx::mongo::Client::Connect(Options(argv[2]));
    if (!client) return 1;
    auto jobs = client->collection("nelvorclouddb_" + std::string(argv[3]),
                                   "background_event_api_queue")
                    .Find(Document());
    if (!jobs) {
      std::cerr << jobs.error().message() << "\n";
      return 1;
    }
    for (const auto& doc : *jobs) {
      if (!doc) return 1;
      auto items = doc->GetArray("apiparam.event.items");
      if (!items) continue;
      for (auto el : *items) {
        auto item = el.AsDocument();
        if (!item) continue;
        std::cout << item->GetInt32("action").value_or(-1) << " "
                  << item->GetString("fullpath").value_or("") << "\n";
      }
    }
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: hx-demo-seed <mongodb uri> <tenant> <folder>\n"
                 "       hx-demo-seed --drop <mongodb uri> <tenant>\n"
                 "       hx-demo-seed --items <mongodb uri> <tenant>\n";
    return 2;
  }
  auto client = hx::mongo::Client::Connect(Options(argv[1]));
  if (!client) {
    std::cerr << client.error().message() << "\n";
    return 1;
  }
  const std::string tenant = argv[2];
  auto site = client->collection("nelvorsettings", "sites").InsertOne(Document().Append("name", tenant));
  if (!site) {
    std::cerr << site.error().message() << "\n";
    return 1;
  }
  auto id = hx::mongo::ObjectId::New();
  auto external = client->collection("nelvorclouddb_" + tenant, "externals")
                      .InsertOne(Document()
                                     .Append("_id", id)
                                     .Append("type", int32_t{0})
                                     .Append("realtimeindexing", "1")
                                     .Append("location", argv[3])
                                     .Append("realtimeindexingts", int32_t{1}));
  if (!external) {
    std::cerr << external.error().message() << "\n";
    return 1;
  }
  std::cout << id.ToHex() << "\n";
  return 0;
}

#ifdef _WIN32
// The folder comes in UTF-16, whatever its characters.
int wmain(int argc, wchar_t** argv) {
  hx::os::win32::Utf8Arguments args(argc, argv);
  return Seed(args.Argc(), args.Argv());
}
#else
int main(int argc, char** argv) { return Seed(argc, argv); }
#endif
