// pkg/mongo/client.h: a MongoDB client over libmongoc, with errors as values.
//
//   hx::mongo::ClientOptions options;
//   options.uri = "mongodb://127.0.0.1:27017";
//   auto client = hx::mongo::Client::Connect(options);
//   if (!client) return client.error();
//   auto items = client->collection("nelvorstoragedb", "external_items");
//   hx::mongo::FindOptions find;
//   find.projection = Document().Append("_id", int32_t{0}).Append("itemid", int32_t{1});
//   find.sort = Document().Append("parentpath", int32_t{1});
//   find.batch_size = 1000;
//   find.no_cursor_timeout = true;
//   auto cursor = items.Find(Document().Append("external.externalid", network), find);
//   if (!cursor) return cursor.error();
//   for (hx::Result<DocumentView> doc : *cursor) {
//     if (!doc) return doc.error();        // the cursor failed: not the end of the results
//     ... doc->GetString("itemid") ...
//   }
//
// A Client holds a pool of connections (libmongoc's client pool) and is thread-safe; copies
// share the pool. Database and Collection are cheap handles (a client and names): each operation
// takes a connection from the pool for its duration, so they may be used from many threads. A
// Cursor keeps its connection until it is destroyed; it is used by one thread at a time.
//
// Connect makes no network call: an unreachable server shows up in the first operation, after
// the server selection time-out, as kUnavailable. Errors carry the driver's or server's message;
// their kind is kUnavailable (no server, network failure), kTimeout (a time limit on the server
// ran out), kAlreadyExists (duplicate key), kNotFound (no such namespace), kPermissionDenied
// (authentication or authorisation), kInvalidArgument (a request the driver or server refused as
// malformed) or kUnknown.
//
// libmongoc is initialised once per process, on the first Connect, and cleaned up at exit.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/mongo/bson.h"

namespace hx::mongo {

struct ClientOptions {
  std::string uri;       // mongodb://host:port/?options
  std::string app_name;  // shown in the server's logs; empty: none
  // Credentials with the URI's (or the default) mechanism; empty username: the URI's own.
  std::string username;
  std::string password;
  // How long an operation waits for a usable server; zero: the URI's (the driver's default is
  // 30 s). The only bound on an operation against an unreachable server.
  std::chrono::milliseconds server_selection_timeout{0};
  // Most connections the pool opens; zero: the URI's (the driver's default is 100).
  uint32_t max_pool_size = 0;
};

struct FindOptions {
  Document projection;     // empty: whole documents
  Document sort;           // empty: server order
  int32_t batch_size = 0;  // documents per reply; zero: the server's default
  int64_t limit = 0;       // zero: no limit
  int64_t skip = 0;
  std::chrono::milliseconds max_time{0};  // time limit for the query on the server; zero: none
  bool no_cursor_timeout = false;         // keep an idle cursor open on the server
};

struct AggregateOptions {
  int32_t batch_size = 0;
  std::chrono::milliseconds max_time{0};
};

struct WriteOptions {
  std::chrono::milliseconds max_time{0};  // time limit for the write on the server; zero: none
  bool ordered = true;                    // insert many: stop at the first failing document
};

// One index for CreateIndexes: `keys` such as {"external.externalid": 1, "parentpath": 1}.
struct IndexSpec {
  std::string name;
  Document keys;
  bool unique = false;
};

namespace internal {
struct Pool;
// A connection taken from the pool; it goes back when the lease ends.
class Lease {
 public:
  explicit Lease(std::shared_ptr<Pool> pool);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_;
};
}  // namespace internal

// The results of a find or an aggregation, read batch by batch from the server.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  ~Cursor();

  // The next document, nullopt at the end of the results, or the error that ended the cursor
  // (a lost connection, a query the server refused, an exceeded time limit). The view is valid
  // until the next call. After an error every further call returns that error again.
  Result<std::optional<DocumentView>> Next();

  // Iteration yields each document as a Result; a failure is yielded as one error element,
  // after which the iteration ends.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Result<DocumentView>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = const value_type&;

    iterator() = default;
    reference operator*() const { return *current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.cursor_ == b.cursor_; }

   private:
    friend class Cursor;
    explicit iterator(Cursor* c) : cursor_(c) { ++*this; }
    Cursor* cursor_ = nullptr;
    std::optional<value_type> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return {}; }

 private:
  friend class Collection;
  Cursor(internal::Lease lease, mongoc_collection_t* collection, mongoc_cursor_t* cursor);
  void Release();
  std::optional<internal::Lease> lease_;
  mongoc_collection_t* collection_ = nullptr;
  mongoc_cursor_t* cursor_ = nullptr;
};

class Collection {
 public:
  const std::string& database_name() const { return db_; }
  const std::string& name() const { return name_; }

  // Inserts one document. libmongoc puts a new ObjectId `_id` first when the document has none.
  Status InsertOne(const Document& doc, const WriteOptions& options = {}) const;
  // Inserts the documents in one request; returns how many were inserted.
  Result<int64_t> InsertMany(std::span<const Document> docs,
                             const WriteOptions& options = {}) const;
  Result<Cursor> Find(const Document& filter, const FindOptions& options = {}) const;
  // `pipeline` is the array of stages.
  Result<Cursor> Aggregate(const Array& pipeline, const AggregateOptions& options = {}) const;
  // Creates the indexes with the createIndexes command; an index that already exists with the
  // same name and keys is not an error.
  Status CreateIndexes(std::span<const IndexSpec> indexes,
                       std::chrono::milliseconds max_time = {}) const;
  Status Drop() const;

 private:
  friend class Client;
  friend class Database;
  Collection(std::shared_ptr<internal::Pool> pool, std::string db, std::string name)
      : pool_(std::move(pool)), db_(std::move(db)), name_(std::move(name)) {}
  std::shared_ptr<internal::Pool> pool_;
  std::string db_, name_;
};

class Database {
 public:
  const std::string& name() const { return name_; }
  Collection collection(std::string_view name) const {
    return Collection(pool_, name_, std::string(name));
  }
  // Runs a command on this database and returns the server's reply. `max_time` limits the
  // server's work only: the wait for a reachable server is the pool's server selection time-out.
  Result<Document> RunCommand(const Document& command,
                              std::chrono::milliseconds max_time = {}) const;
  Status Drop() const;

 private:
  friend class Client;
  Database(std::shared_ptr<internal::Pool> pool, std::string name)
      : pool_(std::move(pool)), name_(std::move(name)) {}
  std::shared_ptr<internal::Pool> pool_;
  std::string name_;
};

class Client {
 public:
  // Parses the URI and makes the pool. Fails with kInvalidArgument for a malformed URI.
  static Result<Client> Connect(const ClientOptions& options);

  Database database(std::string_view name) const { return Database(pool_, std::string(name)); }
  Collection collection(std::string_view db, std::string_view name) const {
    return Collection(pool_, std::string(db), std::string(name));
  }
  // Sends "ping" to the admin database.
  //
  // With a `limit`, the whole call waits at most about that long, whatever state the server is
  // in: it goes over a connection opened for this call alone (the pool and its view of the
  // servers are left out), whose server selection makes one attempt, whose connect and handshake
  // wait at most `limit`, and whose reply waits at most `limit` (the command also carries it as
  // its time limit on the server). A server that is gone or refuses the connection fails at
  // once, one that does not answer within the limit fails then; either is kUnavailable (or
  // kTimeout when the server itself ran out of time). Only a server that answers the handshake
  // and then stalls on the ping can hold the call for up to twice the limit. Nothing is kept
  // from one call to the next, so a server that is back answers the very next call.
  //
  // Without a limit, the ping goes over the pool, waiting for a reachable server for as long as
  // the pool's server selection time-out allows (30 s unless the options or the URI say).
  Status Ping(std::chrono::milliseconds limit = {}) const;

 private:
  explicit Client(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<internal::Pool> pool_;
};

}  // namespace hx::mongo
