/*
 * Runs MongoDB operations through libmongoc and turns its error structs into Result and Status
 * values. Connect builds one pool, which Client, Database, Collection and Lease objects share by
 * shared_ptr. An operation given documents checks that they are valid, then leases a connection,
 * makes the driver call and maps a failure through FromBson. Find and Aggregate hand their lease
 * and collection handle on to the Cursor, which holds the connection until it is destroyed or
 * assigned over. Driver objects must be destroyed before the lease they came from ends, and the
 * order of locals and of clean-up steps follows from that.
 */
#include "pkg/mongo/client.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "os/narrow_path.h"

namespace hx::mongo {
namespace {

// mongoc_init once per process; mongoc_cleanup when the process exits. The object is made
// before the first pool, so it is destroyed after every static pool.
struct Library {
  Library() { mongoc_init(); }
  ~Library() { mongoc_cleanup(); }
};
// A function-local static is built once even when several threads connect at the same moment, and
// the others wait until mongoc_init has finished.
void EnsureLibrary() { static Library library; }

// Sorts by the driver's error domain first; a domain that does not settle the matter falls through
// to the server's numeric codes. A duplicate key, for example, arrives with code 11000 in a domain
// not listed here, takes the default branch and becomes kAlreadyExists below.
std::error_code KindOf(const bson_error_t& e) {
  switch (e.domain) {
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_PROTOCOL:
      return kUnavailable;
    case MONGOC_ERROR_CLIENT:
      if (e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) return kPermissionDenied;
      break;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return kPermissionDenied;
    case MONGOC_ERROR_BSON:
    case MONGOC_ERROR_COMMAND:
      // The two labels share this test: a BSON error is an invalid argument whatever its code, a
      // command error only with this one code. Other command errors go on to the server codes.
      if (e.code == MONGOC_ERROR_COMMAND_INVALID_ARG || e.domain == MONGOC_ERROR_BSON) {
        return kInvalidArgument;
      }
      break;
    default:
      break;
  }
  switch (e.code) {  // the server's own codes
    case 11000:
    case 11001:
      return kAlreadyExists;
    case 50:   // MaxTimeMSExpired
    case 262:  // ExceededTimeLimit
      return kTimeout;
    case 26:  // NamespaceNotFound
      return kNotFound;
    case 13:  // Unauthorized
    case 18:  // AuthenticationFailed
      return kPermissionDenied;
    case 2:   // BadValue
    case 9:   // FailedToParse
    case 14:  // TypeMismatch
      return kInvalidArgument;
    default:
      return kUnknown;
  }
}

// Call this only after the driver has reported a failure: the callers' bson_error_t locals start
// uninitialised and are filled in only then.
Error FromBson(const bson_error_t& e) { return Error(KindOf(e), e.message); }

std::unexpected<Error> Invalid(const char* what) {
  return Fail(kInvalidArgument, std::string(what) + " could not be encoded as BSON");
}

// Zero and negative limits add nothing, which leaves the server without a time limit; 250 ms
// becomes maxTimeMS: 250.
void AppendMaxTime(Document& opts, std::chrono::milliseconds max_time) {
  if (max_time.count() > 0) opts.Append("maxTimeMS", static_cast<int64_t>(max_time.count()));
}

// Runs `command` on database `db` over `client` and returns the server's reply.
Result<Document> RunCommandOn(mongoc_client_t* client, const std::string& db,
                              const Document& command, std::chrono::milliseconds max_time) {
  if (!command.valid()) return Invalid("command");
  Document opts;
  AppendMaxTime(opts, max_time);
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_with_opts(client, db.c_str(), command.raw(), nullptr,
                                            opts.raw(), &reply, &error);
  // Adopted before ok is looked at, so the reply belongs to a Document on the failure path too and
  // neither path calls bson_destroy.
  Document out = Document::Adopt(&reply);  // the reply is initialised in every case
  if (!ok) return Fail(FromBson(error));
  return out;
}

// A collection handle on a leased connection; destroyed with the operation.
struct CollectionHandle {
  // Declare the handle after its lease: locals are destroyed in reverse order, so the collection
  // goes before its client returns to the pool, where another thread may take it.
  CollectionHandle(const internal::Lease& lease, const std::string& db, const std::string& name)
      : coll(mongoc_client_get_collection(lease.get(), db.c_str(), name.c_str())) {}
  ~CollectionHandle() {
    if (coll != nullptr) mongoc_collection_destroy(coll);
  }
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;
  // Gives up ownership, leaving null behind so that the destructor does nothing; the new owner
  // must destroy the collection.
  mongoc_collection_t* release() { return std::exchange(coll, nullptr); }
  mongoc_collection_t* coll;
};

}  // namespace

namespace internal {

// Owns the driver's pool and the URI from construction on. Each Lease holds a shared_ptr to it, so
// the pool outlives every connection still lent out, even when the Client is gone.
struct Pool {
  Pool(mongoc_client_pool_t* p, mongoc_uri_t* u, std::string name)
      : pool(p), uri(u), app_name(std::move(name)) {}
  ~Pool() {
    mongoc_client_pool_destroy(pool);
    mongoc_uri_destroy(uri);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  mongoc_client_pool_t* pool;
  mongoc_uri_t* uri;     // the pool's, credentials and options applied: for connections of a
                         // call's own (a bounded Ping)
  std::string app_name;  // empty: none
};

// pool_ is declared before client_ and so is set first; the pop reads the member because the
// parameter has been moved from. The pop waits while the pool's maximum is lent out: with
// max_pool_size 1, an operation started while a Cursor is open waits for that Cursor to give its
// connection back.
Lease::Lease(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), client_(mongoc_client_pool_pop(pool_->pool)) {}
// The source keeps a null client, so just one of the two leases pushes the connection back.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), client_(std::exchange(other.client_, nullptr)) {}
// The push runs before the member pool_ is destroyed, so the pool still exists even if this lease
// is its last owner.
Lease::~Lease() {
  if (client_ != nullptr) mongoc_client_pool_push(pool_->pool, client_);
}

}  // namespace internal

namespace {

// The driver opens the TLS files the URI names with the C runtime's narrow calls (on Windows in
// the ANSI code page): each is given to it in the form those calls read as the same file.
Status NarrowTlsFiles(mongoc_uri_t* uri) {
  for (const char* option : {MONGOC_URI_TLSCAFILE, MONGOC_URI_TLSCERTIFICATEKEYFILE}) {
    const char* file = mongoc_uri_get_option_as_utf8(uri, option, nullptr);
    if (file == nullptr) continue;
    auto narrow = hx::os::NarrowPathFor(file);
    if (!narrow) return std::unexpected(wrap(narrow.error(), std::string("MongoDB URI ") + option));
    // file points into the URI's own storage, which setting the option replaces, so it is compared
    // first and not used afterwards. An unchanged path needs no write.
    if (*narrow != file && !mongoc_uri_set_option_as_utf8(uri, option, narrow->c_str())) {
      return Fail(kInvalidArgument, std::string("MongoDB URI ") + option + ": cannot be set");
    }
  }
  return {};
}

}  // namespace

// --- Client ----------------------------------------------------------------------------------

Result<Client> Client::Connect(const ClientOptions& options) {
  EnsureLibrary();
  bson_error_t error;
  // The unique_ptr frees the URI on each early return below, until release() hands it to the Pool.
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(
      mongoc_uri_new_with_error(options.uri.c_str(), &error), mongoc_uri_destroy);
  if (!uri) return Fail(kInvalidArgument, std::string("invalid MongoDB URI: ") + error.message);
  if (options.server_selection_timeout.count() > 0) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                   static_cast<int32_t>(options.server_selection_timeout.count()));
  }
  // A password without a username is ignored, and the URI's own credentials stay in force.
  if (!options.username.empty()) {
    // Set on the parsed URI, so that no character of the password needs escaping and the text
    // never passes through a string that might be shown.
    mongoc_uri_set_username(uri.get(), options.username.c_str());
    mongoc_uri_set_password(uri.get(), options.password.c_str());
  }
  if (options.max_pool_size > 0) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE,
                                   static_cast<int32_t>(options.max_pool_size));
  }
  // The driver's pool takes its own copy of the URI, so this and the options above must be applied
  // before the pool is created.
  if (auto tls = NarrowTlsFiles(uri.get()); !tls) return std::unexpected(tls.error());
  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &error);
  if (raw == nullptr) {
    return Fail(kInvalidArgument, std::string("cannot create MongoDB client: ") + error.message);
  }
  auto pool = std::make_shared<internal::Pool>(raw, uri.release(), options.app_name);
  // Version 2 gives server errors a domain of their own, which KindOf relies on to reach the
  // server codes. The driver requires this call and the one for the app name before the first
  // client is popped.
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  if (!options.app_name.empty()) mongoc_client_pool_set_appname(raw, options.app_name.c_str());
  return Client(std::move(pool));
}

Status Client::Ping(std::chrono::milliseconds limit) const {
  const Document ping = Document().Append("ping", int32_t{1});
  // A negative limit counts as none. This path leases from the pool through Database::RunCommand.
  if (limit.count() <= 0) {
    auto reply = database("admin").RunCommand(ping);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }
  // A pooled client waits for its background monitor to find a server for the whole server
  // selection time-out, however the server went; a single-threaded client of its own scans the
  // servers once, within the connect time-out, and fails at once when none answers. A fresh one
  // per call also carries no cool-down from an earlier failed scan, which would keep reporting a
  // server that is back as unreachable for the next five seconds.
  const auto ms = static_cast<int32_t>(std::min<int64_t>(limit.count(), INT32_MAX));
  // Works on a copy because the pool's URI is shared by concurrent calls. The copy brings the
  // credentials and TLS options along, but not options.app_name, which is set on the client
  // further down.
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(mongoc_uri_copy(pool_->uri),
                                                                    mongoc_uri_destroy);
  // The driver takes these options as int32_t, so ms was capped first: 3000000000 ms becomes
  // 2147483647, where a bare cast would give -1294967296.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  bson_error_t error;
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
      mongoc_client_new_from_uri_with_error(uri.get(), &error), mongoc_client_destroy);
  if (!client) {
    return Fail(kInvalidArgument, std::string("cannot create MongoDB client: ") + error.message);
  }
  // This client does not come from the pool and so does not have the pool's error setting; KindOf
  // needs the same version here.
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  if (!pool_->app_name.empty()) mongoc_client_set_appname(client.get(), pool_->app_name.c_str());
  auto reply = RunCommandOn(client.get(), "admin", ping, limit);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// --- Database --------------------------------------------------------------------------------

Result<Document> Database::RunCommand(const Document& command,
                                      std::chrono::milliseconds max_time) const {
  // Checked before leasing, so that a bad command never waits for a connection. RunCommandOn
  // checks again because Ping also calls it directly.
  if (!command.valid()) return Invalid("command");
  internal::Lease lease(pool_);
  return RunCommandOn(lease.get(), name_, command, max_time);
}

Status Database::Drop() const {
  internal::Lease lease(pool_);
  mongoc_database_t* db = mongoc_client_get_database(lease.get(), name_.c_str());
  bson_error_t error;
  bool ok = mongoc_database_drop(db, &error);
  // Destroyed before ok is tested, so both paths free the handle while the lease is still held.
  mongoc_database_destroy(db);
  if (!ok) return Fail(FromBson(error));
  return {};
}

// --- Collection ------------------------------------------------------------------------------

Status Collection::InsertOne(const Document& doc, const WriteOptions& options) const {
  if (!doc.valid()) return Invalid("document");
  internal::Lease lease(pool_);
  CollectionHandle h(lease, db_, name_);
  Document opts;
  // options.ordered has no meaning for a single document, so only the time limit is passed on.
  AppendMaxTime(opts, options.max_time);
  bson_error_t error;
  if (!mongoc_collection_insert_one(h.coll, doc.raw(), opts.raw(), nullptr, &error)) {
    return Fail(FromBson(error));
  }
  return {};
}

Result<int64_t> Collection::InsertMany(std::span<const Document> docs,
                                       const WriteOptions& options) const {
  // An empty span succeeds with a count of zero and needs neither connection nor request.
  if (docs.empty()) return 0;
  // struct _bson_t: the bson_t typedef carries an alignment attribute that templates drop.
  std::vector<const struct _bson_t*> raw;
  raw.reserve(docs.size());
  for (const Document& d : docs) {
    // One invalid document refuses the whole batch before anything is sent. The vector holds
    // pointers only, so the caller's documents must stay alive and unchanged during the call.
    if (!d.valid()) return Invalid("document");
    raw.push_back(d.raw());
  }
  internal::Lease lease(pool_);
  CollectionHandle h(lease, db_, name_);
  Document opts;
  opts.Append("ordered", options.ordered);
  AppendMaxTime(opts, options.max_time);
  bson_t reply;
  bson_error_t error;
  bool ok =
      mongoc_collection_insert_many(h.coll, raw.data(), raw.size(), opts.raw(), &reply, &error);
  Document out = Document::Adopt(&reply);
  // An error does not mean that nothing was written. If the second of three documents is a
  // duplicate, an ordered insert has stored the first, yet the caller gets kAlreadyExists and no
  // count.
  if (!ok) return Fail(FromBson(error));
  return out.view().GetInt64("insertedCount").value_or(static_cast<int64_t>(docs.size()));
}

Result<Cursor> Collection::Find(const Document& filter, const FindOptions& options) const {
  if (!filter.valid() || !options.projection.valid() || !options.sort.valid()) {
    return Invalid("query");
  }
  Document opts;
  // Options at their defaults, and negative numbers, are left out so that the server's own
  // defaults apply.
  if (!options.projection.empty()) opts.Append("projection", options.projection);
  if (!options.sort.empty()) opts.Append("sort", options.sort);
  if (options.batch_size > 0) opts.Append("batchSize", options.batch_size);
  if (options.limit > 0) opts.Append("limit", options.limit);
  if (options.skip > 0) opts.Append("skip", options.skip);
  AppendMaxTime(opts, options.max_time);
  if (options.no_cursor_timeout) opts.Append("noCursorTimeout", true);

  internal::Lease lease(pool_);
  CollectionHandle h(lease, db_, name_);
  mongoc_cursor_t* c = mongoc_collection_find_with_opts(h.coll, filter.raw(), opts.raw(), nullptr);
  // The cursor takes the lease, the collection and c before the error check, so the early return
  // frees all three in the right order. The query itself is sent on the first Next, which is where
  // the server's errors appear.
  Cursor cursor(std::move(lease), h.release(), c);
  bson_error_t error;
  if (mongoc_cursor_error(c, &error)) return Fail(FromBson(error));  // options refused at once
  return cursor;
}

Result<Cursor> Collection::Aggregate(const Array& pipeline, const AggregateOptions& options) const {
  if (!pipeline.valid()) return Invalid("pipeline");
  Document opts;
  // Sorting, limiting and projection are stages of the pipeline, so no further options are needed
  // here.
  if (options.batch_size > 0) opts.Append("batchSize", options.batch_size);
  AppendMaxTime(opts, options.max_time);

  internal::Lease lease(pool_);
  CollectionHandle h(lease, db_, name_);
  mongoc_cursor_t* c =
      mongoc_collection_aggregate(h.coll, MONGOC_QUERY_NONE, pipeline.raw(), opts.raw(), nullptr);
  Cursor cursor(std::move(lease), h.release(), c);
  bson_error_t error;
  if (mongoc_cursor_error(c, &error)) return Fail(FromBson(error));
  return cursor;
}

Status Collection::CreateIndexes(std::span<const IndexSpec> indexes,
                                 std::chrono::milliseconds max_time) const {
  Array specs;
  for (const IndexSpec& spec : indexes) {
    Document d;
    d.Append("key", spec.keys).Append("name", spec.name);
    if (spec.unique) d.Append("unique", true);
    specs.Append(d);
  }
  Document command;
  // The server reads the command's name from the first field, so createIndexes must be appended
  // before indexes.
  command.Append("createIndexes", name_).Append("indexes", specs);
  if (!command.valid()) return Invalid("index specification");
  Document opts;
  AppendMaxTime(opts, max_time);

  internal::Lease lease(pool_);
  CollectionHandle h(lease, db_, name_);
  bson_t reply;
  bson_error_t error;
  bool ok =
      mongoc_collection_write_command_with_opts(h.coll, command.raw(), opts.raw(), &reply, &error);
  // Only success or failure matters here, so the reply is freed before ok is tested.
  bson_destroy(&reply);
  if (!ok) return Fail(FromBson(error));
  return {};
}

Status Collection::Drop() const {
  internal::Lease lease(pool_);
  CollectionHandle h(lease, db_, name_);
  bson_error_t error;
  if (!mongoc_collection_drop(h.coll, &error)) {
    // Dropping a collection that does not exist leaves what the caller wanted.
    if (error.code == 26 ||
        std::string_view(error.message).find("ns not found") != std::string_view::npos) {
      // A second Drop in a row therefore succeeds as well. Either the code or the message text is
      // enough.
      return {};
    }
    return Fail(FromBson(error));
  }
  return {};
}

// --- Cursor ----------------------------------------------------------------------------------

Cursor::Cursor(internal::Lease lease, mongoc_collection_t* collection, mongoc_cursor_t* cursor)
    : lease_(std::move(lease)), collection_(collection), cursor_(cursor) {}

// Iterators keep a pointer to the Cursor object they came from, so do not move a cursor while
// iterating over it.
Cursor::Cursor(Cursor&& other) noexcept
    : lease_(std::move(other.lease_)),
      collection_(std::exchange(other.collection_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)) {
  // Moving from an optional leaves it engaged, here with a Lease that has no client; the reset
  // empties it.
  other.lease_.reset();
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    // The old cursor and collection must go before the reset below returns their connection.
    // Without the self-check, assigning a cursor to itself would destroy its own results.
    Release();
    lease_.reset();
    // Lease has no move assignment, so the new one is constructed in place in the emptied
    // optional.
    if (other.lease_) lease_.emplace(std::move(*other.lease_));
    other.lease_.reset();
    collection_ = std::exchange(other.collection_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
  }
  return *this;
}

Cursor::~Cursor() { Release(); }

// Each pointer is nulled as it is freed, so a repeated call does nothing. lease_ is left to the
// caller: the destructor drops it as a member afterwards, the assignment resets it explicitly.
void Cursor::Release() {
  // The cursor before its collection, both before the connection goes back to the pool.
  if (cursor_ != nullptr) mongoc_cursor_destroy(std::exchange(cursor_, nullptr));
  if (collection_ != nullptr) mongoc_collection_destroy(std::exchange(collection_, nullptr));
}

Result<std::optional<DocumentView>> Cursor::Next() {
  if (cursor_ == nullptr) return Fail(kClosed, "cursor was moved away");
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) return DocumentView(doc);
  bson_error_t error;
  // The driver returns false both at the end of the results and on failure; only this query tells
  // them apart.
  if (mongoc_cursor_error(cursor_, &error)) return Fail(FromBson(error));
  return std::nullopt;
}

// The constructor calls this too, so begin() already fetches a document, and a second begin()
// continues where the cursor stands instead of starting over.
Cursor::iterator& Cursor::iterator::operator++() {
  if (cursor_ == nullptr) return *this;
  // Next would return the same error again, so without this stop a loop that goes on after an
  // error would never end.
  if (current_ && !current_->has_value()) {  // an error was the last element
    cursor_ = nullptr;
    current_.reset();
    return *this;
  }
  auto next = cursor_->Next();
  if (!next) {
    // cursor_ stays set, so the iterator still differs from end() and the loop body gets to see
    // the error.
    current_.emplace(std::unexpected(next.error()));
  } else if (!next->has_value()) {
    // A null cursor_ is what makes the iterator equal to end().
    cursor_ = nullptr;
    current_.reset();
  } else {
    current_.emplace(**next);
  }
  return *this;
}

}  // namespace hx::mongo
