/*
 * Tests of the configuration loader's Parse and Reference, checked through their results and error
 * texts. A fixture gives each test a private directory and an environment free of HX_NSS_
 * variables, then puts back what it removed. A test writes a small YAML file there, may set one
 * variable, calls Parse and compares the members or the error message. The tables run case by case
 * and clear their variable after each Parse, since the environment is shared by the whole process
 * and a leftover value would change the next result. The expected reference text is a hand-written
 * literal, so an edit to the schema's variables, defaults or descriptions needs a matching edit
 * here.
 */
#include "scanner/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"

#ifdef _WIN32
// The C runtime's environment (what getenv reads): an empty value removes the variable, so the
// cases of a variable set to "" (which a program can inherit) cannot be made in the process.
static int setenv(const char* k, const char* v, int) { return _putenv_s(k, v); }
static int unsetenv(const char* k) { return _putenv_s(k, ""); }
// Read by the loops of both environment tables, which skip their empty-value cases here. An
// ordinary constant rather than a macro keeps the skip compiled on every platform.
constexpr bool kCanSetEmptyVariable = false;
#else
// POSIX setenv stores an empty value as a present variable, distinct from an absent one, so the
// empty-value cases can run.
constexpr bool kCanSetEmptyVariable = true;
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hx::scanner::config::Config;
using hx::scanner::config::Parse;
using hx::testing::ErrorIs;
using hx::testing::ErrorText;

// The reference, written out from the schema table by hand.
const char kReference[] =
    "Environment variables:\n"
    "  HX_NSS_ADAPTIVE_BUFFER_SIZE uint\n"
    "    \t (default \"250000\")\n"
    "  HX_NSS_CONFIG_VERSION string\n"
    "    \t (default \"0.0.1\")\n"
    "  HX_NSS_COORDINATOR string\n"
    "    \toptions: etcd (default \"etcd\")\n"
    "  HX_NSS_DELIVERY_RETRIES int\n"
    "    \t (default \"12\")\n"
    "  HX_NSS_DELIVERY_RETRY_INTERVAL int64\n"
    "    \t (default \"10s\")\n"
    "  HX_NSS_DELIVERY_TIMEOUT int64\n"
    "    \tdeadline of one delivery attempt; at most the delivery_retry_interval (default "
    "\"10s\")\n"
    "  HX_NSS_DISK_DB_DIR string\n"
    "    \t (default \"data\")\n"
    "  HX_NSS_ETCD_ENDPOINTS list\n"
    "    \tcomma separated etcd endpoints (default \"127.0.0.1:2379\")\n"
    "  HX_NSS_ETCD_PASSWORD string\n"
    "    \t\n"
    "  HX_NSS_ETCD_TLS_CA_CERT string\n"
    "    \t\n"
    "  HX_NSS_ETCD_TLS_CERT_FILE string\n"
    "    \t\n"
    "  HX_NSS_ETCD_TLS_CLIENT_KEY string\n"
    "    \t\n"
    "  HX_NSS_ETCD_TLS_SERVER_NAME string\n"
    "    \t\n"
    "  HX_NSS_ETCD_TLS_SKIP_VERIFY bool\n"
    "    \t (default \"false\")\n"
    "  HX_NSS_ETCD_USERNAME string\n"
    "    \t\n"
    "  HX_NSS_FILTER_CAPACITY int\n"
    "    \ttotal expected items across all shards; drives the in-memory filter size (default "
    "\"64000000\")\n"
    "  HX_NSS_IDENTIFIER string\n"
    "    \t\n"
    "  HX_NSS_ITEMS_BATCH_SIZE int\n"
    "    \t (default \"1000\")\n"
    "  HX_NSS_LEASE_ELECTION_TTL int64\n"
    "    \t (default \"10s\")\n"
    "  HX_NSS_LEASE_NETWORKER_CLAIM_TTL int64\n"
    "    \t (default \"10s\")\n"
    "  HX_NSS_LEASE_NODE_TTL int64\n"
    "    \t (default \"5s\")\n"
    "  HX_NSS_LOG_FILENAME string\n"
    "    \t (default \"log.json\")\n"
    "  HX_NSS_LOG_LEVEL string\n"
    "    \t (default \"info\")\n"
    "  HX_NSS_LOG_PATH string\n"
    "    \t (default \"logs\")\n"
    "  HX_NSS_LOG_STDOUT bool\n"
    "    \t (default \"false\")\n"
    "  HX_NSS_MAX_THREADS int\n"
    "    \tlargest number of operating-system threads running the program's code at once; 0 means "
    "all cores (default \"2\")\n"
    "  HX_NSS_MONGO_ADDR string\n"
    "    \t (default \"127.0.0.1:27017\")\n"
    "  HX_NSS_MONGO_PASSWORD string\n"
    "    \t\n"
    "  HX_NSS_MONGO_USERNAME string\n"
    "    \t\n"
    "  HX_NSS_NOTIFIER_BUFFER int\n"
    "    \t (default \"10000\")\n"
    "  HX_NSS_NOTIFIER_CONSUMERS_BUFFER int\n"
    "    \t (default \"2500\")\n"
    "  HX_NSS_NOTIFIER_CONSUMERS_SPAWN int\n"
    "    \t (default \"5\")\n"
    "  HX_NSS_NOTIFIER_QUEUE string\n"
    "    \toptions: memory (default \"memory\")\n"
    "  HX_NSS_REASSIGN_GRACE_PERIOD int64\n"
    "    \t (default \"45s\")\n"
    "  HX_NSS_REPORT_HOST string\n"
    "    \t\n"
    "  HX_NSS_REPORT_HTTPS_CERT_FILE string\n"
    "    \t\n"
    "  HX_NSS_REPORT_HTTPS_KEY_FILE string\n"
    "    \t\n"
    "  HX_NSS_REPORT_PORT string\n"
    "    \t (default \"15015\")\n"
    "  HX_NSS_REPORT_WINDOW_REFRESH_INTERVAL int64\n"
    "    \t (default \"30s\")\n"
    "  HX_NSS_REPORT_WINDOW_SIZE int64\n"
    "    \t (default \"30m\")\n"
    "  HX_NSS_SPAWN_RETRY_ATTEMPTS int\n"
    "    \t (default \"12\")\n"
    "  HX_NSS_SPAWN_RETRY_DELAY int64\n"
    "    \t (default \"10s\")\n"
    "  HX_NSS_STARTUP_MAX_WAIT int64\n"
    "    \t (default \"5m\")\n"
    "  HX_NSS_STARTUP_MIN_NODES int\n"
    "    \t (default \"1\")\n"
    "  HX_NSS_STORE string\n"
    "    \toptions: memory,disk (default \"disk\")\n"
    "  HX_NSS_WARMUP string\n"
    "    \toptions: mongo,skip (default \"mongo\")\n"
    "  HX_NSS_WATCH_STRATEGY string\n"
    "    \t (default \"adaptive\")\n"
    "  HX_NSS_WORKERS_CATCHUP_SPAWN uint32\n"
    "    \t (default \"100\")\n"
    "  HX_NSS_WORKERS_SPAWN uint32\n"
    "    \t (default \"150\")";

// GoogleTest builds a new fixture object for each test, so the saved variables and the cleanup
// list start empty every time and nothing carries over except the process environment, which SetUp
// and TearDown manage.
class ConfigTest : public ::testing::Test {
 protected:
  // Brings the test to a known start: without the clearing, a variable exported in the developer's
  // shell would override the file or the defaults and make the expectations fail.
  void SetUp() override {
    // The process id separates test programs running at the same time, and the test's name
    // separates tests within one process, so files such as c.yaml, written by several tests, do
    // not collide.
    dir_ = fs::temp_directory_path() /
           ("hx-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // environ is an array of "NAME=value" strings ended by a null pointer. This loop only records:
    // removing a variable here would shift the array under the pointer being advanced and could
    // skip entries.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HX_NSS_"))
        saved_[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    // Safe to remove now that the walk over environ has ended; the names and values live on as
    // copies in the map for TearDown.
    for (auto& [k, v] : saved_) ::unsetenv(k.c_str());
  }
  // GoogleTest runs this even after a failed ASSERT has left the test body early, so cleanup
  // belongs here and not at the end of the tests.
  void TearDown() override {
    // Test values go first and inherited ones come back second. In the other order, a variable
    // that was both inherited and set by the test would end up removed. Names listed twice do no
    // harm, since unsetting an absent variable changes nothing.
    for (auto& k : set_) ::unsetenv(k.c_str());
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Creates or overwrites a file in the test's directory and returns its full path, ready to pass
  // to Parse.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the caller can read it.
    std::ofstream(p) << text;
    return p.string();
  }
  // Sets the variable and notes its name for TearDown. The tables also unset it themselves after
  // each case; the note covers a test that ends before reaching that point.
  void SetEnv(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    set_.push_back(k);
  }
  fs::path dir_;
  // Inherited HX_NSS_ variables, name to value, as they were before SetUp removed them.
  std::map<std::string, std::string> saved_;
  // Names set through SetEnv, in call order and with repeats, as one table may use the same
  // variable for several cases.
  std::vector<std::string> set_;
};

// The -c and -config paths of the programs' command lines may hold letters of any script.
TEST_F(ConfigTest, ReadsAFileWhosePathHoldsLettersOfAnyScript) {
  // The path is kept as a plain string because that is what Parse takes; the same bytes must lead
  // both the writer below and the loader to one file.
  const std::string path = dir_.string() + "/Bücher-Ωmega-資料.yaml";
  // Building a filesystem path straight from a narrow string uses the platform's own encoding,
  // which on Windows need not be UTF-8, hence the conversion helper. The value holds a non-ASCII
  // letter too, so content is checked along with the path.
  std::ofstream(hx::compat::Utf8Path(path)) << "identifier: node-Ω\n";
  auto c = Parse(path);
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->Identifier, "node-Ω");
}

// Pins the built-in default of each member by giving a file with a single key. A changed default
// must be changed here and in the reference literal as well.
TEST_F(ConfigTest, OneEndpointInTheFileAndDefaultsForTheRest) {
  auto c = Parse(Write("networker-config.yaml", "etcd:\n  endpoints:\n    - 10.0.0.1:2379\n"));
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->Version, "0.0.1");
  // A member without a default stays empty, and this is no error: Parse succeeds without an
  // identifier.
  EXPECT_EQ(c->Identifier, "");
  EXPECT_EQ(c->Startup.MaxWait, 5min);
  EXPECT_EQ(c->Startup.MinNodes, 1);
  EXPECT_EQ(c->Reassign.GracePeriod, 45s);
  EXPECT_EQ(c->Lease.NodeTTL, 5s);
  EXPECT_EQ(c->Lease.ElectionTTL, 10s);
  EXPECT_EQ(c->Lease.NetworkerClaimTTL, 10s);
  EXPECT_EQ(c->Report.Host, "");
  EXPECT_EQ(c->Report.Port, "15015");
  EXPECT_EQ(c->Report.Https.CertFile, "");
  EXPECT_EQ(c->Report.Https.KeyFile, "");
  EXPECT_EQ(c->Report.Window.Size, 30min);
  EXPECT_EQ(c->Report.Window.RefreshInterval, 30s);
  EXPECT_EQ(c->SpawnRetry.Delay, 10s);
  EXPECT_EQ(c->SpawnRetry.Attempts, 12);
  EXPECT_EQ(c->WatchStrategy, "adaptive");
  EXPECT_EQ(c->AdaptiveBufferSize, 250000u);
  EXPECT_EQ(c->ItemsBatchSize, 1000);
  EXPECT_EQ(c->DeliveryRetries, 12);
  EXPECT_EQ(c->DeliveryRetryInterval, 10s);
  EXPECT_EQ(c->DeliveryTimeout, 10s);
  EXPECT_EQ(c->Warmup, "mongo");
  EXPECT_EQ(c->Coordinator, "etcd");
  EXPECT_EQ(c->Log.Level, "info");
  EXPECT_FALSE(c->Log.Stdout);
  EXPECT_EQ(c->Log.Path, "logs");
  EXPECT_EQ(c->Log.Filename, "log.json");
  EXPECT_EQ(c->Notifier.Queue, "memory");
  EXPECT_EQ(c->Notifier.ChanBuffer, 10000);
  EXPECT_EQ(c->Notifier.Consumers.Spawn, 5);
  EXPECT_EQ(c->Notifier.Consumers.BufferSize, 2500);
  EXPECT_EQ(c->Workers.Spawn, 150u);
  EXPECT_EQ(c->Workers.CatchupSpawn, 100u);
  EXPECT_EQ(c->Filter.Capacity, 64000000);
  EXPECT_EQ(c->MaxThreads, 2);
  EXPECT_EQ(c->Store, "disk");
  EXPECT_EQ(c->DiskDbDir, "data");
  // These two can come only from the file, so with nothing there they remain empty.
  EXPECT_EQ(c->Networker.BinPath, "");
  EXPECT_EQ(c->Networker.ConfigPath, "");
  // The documented default "127.0.0.1:27017" completed to a connection string.
  EXPECT_EQ(c->Mongo.Addr, "mongodb://127.0.0.1:27017");
  EXPECT_EQ(c->Mongo.Username, "");
  EXPECT_EQ(c->Mongo.Password, "");
  EXPECT_FALSE(c->Etcd.TLS.InsecureSkipVerify);
  EXPECT_EQ(c->Etcd.TLS.ServerName, "");
  EXPECT_EQ(c->Etcd.TLS.ClientCert, "");
  EXPECT_EQ(c->Etcd.TLS.ClientKey, "");
  EXPECT_EQ(c->Etcd.TLS.CaCert, "");
  EXPECT_EQ(c->Etcd.Username, "");
  EXPECT_EQ(c->Etcd.Password, "");
  EXPECT_EQ(c->Etcd.Endpoints, std::vector<std::string>{"10.0.0.1:2379"});
}

// Covers the spellings the file accepts for each kind of value, and the zero values that give way
// to defaults.
TEST_F(ConfigTest, FileValuesOfEveryKindAndZeroCountsAsAbsent) {
  // The .yml name exercises the second accepted extension. The first key follows the opening of
  // the raw string directly, and backslashes in the literal reach the file unchanged. An unknown
  // key must be ignored without an error.
  auto c = Parse(Write("c.yml", R"(__v: "1.0"
identifier: node-a
startup:
  max_wait: 1m30s
  min_nodes: 3
lease:
  node_ttl: 2s
  networker_claim_ttl: "0"
report:
  port: 8080
  https: {cert_file: c.pem, key_file: k.pem}
spawn_retry:
  attempts: 0
adaptive_buffer_size: 0x10
workers:
  spawn: 1_000
  catchup_spawn: 7
log:
  stdout: false
  level: debug
max_threads: 0
filter:
  capacity: 1e6
etcd:
  endpoints: []
  tls:
    insecure_skip_verify: yes
networker:
  bin_path: C:\hx\networker.exe
mongo:
  addr: mongodb://db:27017
  password: ~
Identifier: ignored
unknown_key: {a: 1}
---
identifier: second-document
)"));
  HX_ASSERT_OK(c);
  EXPECT_EQ(c->Version, "1.0");
  // Keys match by exact case, so the later "Identifier: ignored" has no effect, and only the first
  // YAML document is read, so "second-document" does not replace the value.
  EXPECT_EQ(c->Identifier, "node-a");
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c->Startup.MaxWait, 90s);
  EXPECT_EQ(c->Startup.MinNodes, 3);
  EXPECT_EQ(c->Lease.NodeTTL, 2s);
  // The quoted "0" is accepted as a duration, whereas the bare 0 in FileErrors is refused.
  EXPECT_EQ(c->Lease.NetworkerClaimTTL, 10s);  // zero: the default applies
  // An unquoted number is taken as text where the member is a string.
  EXPECT_EQ(c->Report.Port, "8080");
  EXPECT_EQ(c->Report.Https.CertFile, "c.pem");
  EXPECT_EQ(c->Report.Https.KeyFile, "k.pem");
  // attempts: 0 in the file cannot be told from a missing key, so 12 applies.
  EXPECT_EQ(c->SpawnRetry.Attempts, 12);
  // 0x10 is hexadecimal, 16 in decimal.
  EXPECT_EQ(c->AdaptiveBufferSize, 16u);
  EXPECT_EQ(c->Workers.Spawn, 1000u);
  EXPECT_EQ(c->Workers.CatchupSpawn, 7u);
  EXPECT_FALSE(c->Log.Stdout);
  EXPECT_EQ(c->Log.Level, "debug");
  // The file's 0 becomes 2 here, while the environment table below shows that HX_NSS_MAX_THREADS=0
  // stays 0.
  EXPECT_EQ(c->MaxThreads, 2);
  // 1e6 is written as a float but has a whole value, which an integer member accepts.
  EXPECT_EQ(c->Filter.Capacity, 1000000);
  // An empty list counts as zero too, so the default endpoint fills it.
  EXPECT_EQ(c->Etcd.Endpoints, std::vector<std::string>{"127.0.0.1:2379"});
  // The file takes YAML's yes as true; the environment refuses that word, as EnvironmentErrors
  // shows.
  EXPECT_TRUE(c->Etcd.TLS.InsecureSkipVerify);
  // In an unquoted YAML value a backslash is an ordinary character, so the Windows path survives
  // intact.
  EXPECT_EQ(c->Networker.BinPath, "C:\\hx\\networker.exe");
  // This address already has a scheme and is left alone.
  EXPECT_EQ(c->Mongo.Addr, "mongodb://db:27017");
  // The YAML null ~ gives an empty string, not the text "~".
  EXPECT_EQ(c->Mongo.Password, "");
}

// Shows that a variable wins over both file and default, and how each kind of value is read. The
// numeric cases include the limits of their types, such as 4294967295 for 32 unsigned bits.
TEST_F(ConfigTest, EnvironmentValues) {
  const struct {
    const char* var;
    const char* value;
    // Each case brings its own check, because the members differ in type and could not share one
    // expected-value column.
    std::function<void(const Config&)> check;
  } kCases[] = {
      {"HX_NSS_ETCD_ENDPOINTS", "a:1,b:2",
       [](const Config& c) {
         EXPECT_EQ(c.Etcd.Endpoints, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {"HX_NSS_ETCD_ENDPOINTS", "a:1, b:2,",
       [](const Config& c) {
         // Splitting at the two commas gives three items: the blank before b:2 is kept and the
         // trailing comma adds an empty one. Only a value that is blank as a whole gives an empty
         // list.
         EXPECT_EQ(c.Etcd.Endpoints, (std::vector<std::string>{"a:1", " b:2", ""}));
       }},
      {"HX_NSS_ETCD_ENDPOINTS", "", [](const Config& c) { EXPECT_TRUE(c.Etcd.Endpoints.empty()); }},
      {"HX_NSS_ETCD_ENDPOINTS", "  ",
       [](const Config& c) { EXPECT_TRUE(c.Etcd.Endpoints.empty()); }},
      {"HX_NSS_LOG_LEVEL", "", [](const Config& c) { EXPECT_EQ(c.Log.Level, ""); }},
      {"HX_NSS_IDENTIFIER", "", [](const Config& c) { EXPECT_EQ(c.Identifier, ""); }},
      {"HX_NSS_MAX_THREADS", "0", [](const Config& c) { EXPECT_EQ(c.MaxThreads, 0); }},
      {"HX_NSS_MAX_THREADS", "-3", [](const Config& c) { EXPECT_EQ(c.MaxThreads, -3); }},
      {"HX_NSS_WORKERS_SPAWN", "0x10", [](const Config& c) { EXPECT_EQ(c.Workers.Spawn, 16u); }},
      {"HX_NSS_WORKERS_SPAWN", "0o17", [](const Config& c) { EXPECT_EQ(c.Workers.Spawn, 15u); }},
      {"HX_NSS_WORKERS_SPAWN", "017", [](const Config& c) { EXPECT_EQ(c.Workers.Spawn, 15u); }},
      {"HX_NSS_WORKERS_SPAWN", "0b101", [](const Config& c) { EXPECT_EQ(c.Workers.Spawn, 5u); }},
      {"HX_NSS_WORKERS_SPAWN", "1_000", [](const Config& c) { EXPECT_EQ(c.Workers.Spawn, 1000u); }},
      {"HX_NSS_WORKERS_SPAWN", "4294967295",
       [](const Config& c) { EXPECT_EQ(c.Workers.Spawn, 4294967295u); }},
      {"HX_NSS_ADAPTIVE_BUFFER_SIZE", "18446744073709551615",
       [](const Config& c) { EXPECT_EQ(c.AdaptiveBufferSize, 18446744073709551615u); }},
      {"HX_NSS_FILTER_CAPACITY", "-9223372036854775808",
       [](const Config& c) { EXPECT_EQ(c.Filter.Capacity, INT64_MIN); }},
      {"HX_NSS_LOG_STDOUT", "T", [](const Config& c) { EXPECT_TRUE(c.Log.Stdout); }},
      {"HX_NSS_ETCD_TLS_SKIP_VERIFY", "1",
       [](const Config& c) { EXPECT_TRUE(c.Etcd.TLS.InsecureSkipVerify); }},
      {"HX_NSS_LEASE_NODE_TTL", "5s", [](const Config& c) { EXPECT_EQ(c.Lease.NodeTTL, 5s); }},
      {"HX_NSS_LEASE_NODE_TTL", "0", [](const Config& c) { EXPECT_EQ(c.Lease.NodeTTL, 0s); }},
      {"HX_NSS_NOTIFIER_BUFFER", "7", [](const Config& c) { EXPECT_EQ(c.Notifier.ChanBuffer, 7); }},
      {"HX_NSS_NOTIFIER_CONSUMERS_BUFFER", "9",
       [](const Config& c) { EXPECT_EQ(c.Notifier.Consumers.BufferSize, 9); }},
      {"HX_NSS_ETCD_TLS_CERT_FILE", "c.pem",
       [](const Config& c) { EXPECT_EQ(c.Etcd.TLS.ClientCert, "c.pem"); }},
      {"HX_NSS_CONFIG_VERSION", "2", [](const Config& c) { EXPECT_EQ(c.Version, "2"); }},
      {"HX_NSS_MONGO_ADDR", "db:27017",
       [](const Config& c) { EXPECT_EQ(c.Mongo.Addr, "mongodb://db:27017"); }},
      {"HX_NSS_MONGO_ADDR", "mongodb+srv://cluster",
       [](const Config& c) { EXPECT_EQ(c.Mongo.Addr, "mongodb+srv://cluster"); }},
  };
  // The file sets values that differ from the defaults, so an ignored variable shows: with
  // HX_NSS_MAX_THREADS=0 the result must be 0, neither the file's 4 nor the default 2.
  auto path = Write("c.yaml", "identifier: from-file\nmax_threads: 4\netcd:\n  endpoints: [x:1]\n");
  for (const auto& tc : kCases) {
    // Where an empty value removes the variable, the case would test absence instead: the
    // endpoints would stay x:1 and the check for an empty list would fail.
    if (*tc.value == '\0' && !kCanSetEmptyVariable) continue;
    SetEnv(tc.var, tc.value);
    auto c = Parse(path);
    ::unsetenv(tc.var);
    // A failed ASSERT returns from the test, so the variable is unset before this line. The check
    // also guards the dereference below, which needs a loaded configuration.
    ASSERT_TRUE(c.has_value()) << tc.var << "=" << tc.value << ": " << c.error().message();
    // The expectations sit in lambdas, so a failure would point at a line without naming the case;
    // the trace adds variable and value, and ends with this round of the loop.
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    tc.check(*c);
  }
}

// Pins the full error text: the member's name without its parent, the variable, then the reason.
TEST_F(ConfigTest, EnvironmentErrors) {
  // Out of range is kept for well-formed numbers that do not fit: 4294967296 is one above the
  // 32-bit unsigned maximum, 9223372036854775808 one above the 64-bit signed one. A sign on an
  // unsigned member is a syntax error instead. In "08" the leading 0 selects octal, which has no
  // digit 8, and an underscore must stand singly between digits, so "1__0" and "_10" fail.
  const struct {
    const char* var;
    const char* value;
    const char* want;
  } kCases[] = {
      {"HX_NSS_WORKERS_SPAWN", "",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"\": invalid syntax"},
      {"HX_NSS_WORKERS_SPAWN", "4294967296",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"4294967296\": value out of range"},
      {"HX_NSS_WORKERS_SPAWN", "-1",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"-1\": invalid syntax"},
      {"HX_NSS_WORKERS_SPAWN", "1__0",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"1__0\": invalid syntax"},
      {"HX_NSS_WORKERS_SPAWN", "_10",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"_10\": invalid syntax"},
      {"HX_NSS_WORKERS_SPAWN", "0x",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"0x\": invalid syntax"},
      {"HX_NSS_WORKERS_SPAWN", "08",
       "parsing field Spawn env HX_NSS_WORKERS_SPAWN: parsing \"08\": invalid syntax"},
      {"HX_NSS_STARTUP_MIN_NODES", "9223372036854775808",
       "parsing field MinNodes env HX_NSS_STARTUP_MIN_NODES: parsing \"9223372036854775808\": "
       "value out of range"},
      {"HX_NSS_STARTUP_MIN_NODES", " 1",
       "parsing field MinNodes env HX_NSS_STARTUP_MIN_NODES: parsing \" 1\": invalid syntax"},
      {"HX_NSS_LEASE_NODE_TTL", "5",
       "parsing field NodeTTL env HX_NSS_LEASE_NODE_TTL: missing unit in duration \"5\""},
      {"HX_NSS_LEASE_NODE_TTL", "",
       "parsing field NodeTTL env HX_NSS_LEASE_NODE_TTL: invalid duration \"\""},
      {"HX_NSS_LOG_STDOUT", "yes",
       "parsing field Stdout env HX_NSS_LOG_STDOUT: parsing \"yes\": invalid syntax"},
      {"HX_NSS_LOG_STDOUT", "",
       "parsing field Stdout env HX_NSS_LOG_STDOUT: parsing \"\": invalid syntax"},
  };
  // A valid file, so the only possible source of an error is the variable under test.
  auto path = Write("c.yaml", "identifier: x\n");
  for (const auto& tc : kCases) {
    // With the variable removed instead of empty, the default would apply and Parse would succeed,
    // so the expected error could not appear.
    if (*tc.value == '\0' && !kCanSetEmptyVariable) continue;
    SetEnv(tc.var, tc.value);
    // EXPECT, unlike ASSERT, carries on after a failure, so the variable is still unset and the
    // remaining cases run.
    EXPECT_THAT(Parse(path), ErrorText(tc.want)) << tc.var << "=" << tc.value;
    ::unsetenv(tc.var);
  }
}

// Covers the failures in the order a load can meet them: opening the file, its extension, then
// decoding its content.
TEST_F(ConfigTest, FileErrors) {
  // Nothing creates this file, and the directory belongs to this test alone, so the open must
  // fail.
  auto missing = (dir_ / "missing.yaml").string();
  EXPECT_THAT(Parse(missing), ErrorIs(hx::kNotFound));
  EXPECT_THAT(Parse(missing), ErrorText("open " + missing + ": No such file or directory"));

  // The name matters as much as the text: networker-config.txt holds valid YAML and is still
  // refused for its extension. Several decoding cases pair with accepted forms elsewhere: the
  // quoted "5" fails for an integer where a bare 5 works, and node_ttl: 5 fails for want of a
  // unit. Text holding only comments counts as no document, giving the same EOF as an empty file.
  const struct {
    const char* name;
    const char* text;
    const char* want;  // the whole error, or its beginning when it ends with "..."
  } kCases[] = {
      {"networker-config.txt", "a: 1\n", "file format '.txt' doesn't supported by the parser"},
      {"networker-config.JSON", "{}", "file format '.json' doesn't supported by the parser"},
      {"networker-config.toml", "", "file format '.toml' doesn't supported by the parser"},
      {"networker-config.edn", "", "file format '.edn' doesn't supported by the parser"},
      {"networker-config.env", "", "file format '.env' doesn't supported by the parser"},
      {"config", "", "file format '' doesn't supported by the parser"},
      {"empty.yaml", "", "config file parsing error: EOF"},
      {"comments.yaml", "# only a comment\n\n", "config file parsing error: EOF"},
      {"bare.yaml", "lease:\n  node_ttl: 5\n", "config file parsing error: line 2: ..."},
      {"zero.yaml", "lease:\n  node_ttl: 0\n", "config file parsing error: line 2: ..."},
      {"quoted.yaml", "workers:\n  spawn: \"5\"\n", "config file parsing error: line 2: ..."},
      {"negative.yaml", "workers:\n  spawn: -1\n", "config file parsing error: line 2: ..."},
      {"big.yaml", "workers:\n  spawn: 4294967296\n", "config file parsing error: line 2: ..."},
      {"bool.yaml", "log:\n  stdout: maybe\n", "config file parsing error: line 2: ..."},
      {"nested.yaml", "startup: 5\n", "config file parsing error: line 1: ..."},
      {"list.yaml", "etcd:\n  endpoints: a:1\n", "config file parsing error: line 2: ..."},
      {"map.yaml", "identifier: {a: 1}\n", "config file parsing error: line 1: ..."},
      {"top.yaml", "- a\n- b\n", "config file parsing error: line 1: ..."},
      {"syntax.yaml", "a: [1, 2\n", "config file parsing error: line ..."},
  };
  for (const auto& tc : kCases) {
    auto got = Parse(Write(tc.name, tc.text));
    // Stops here if the load wrongly succeeds, because the lines below read the error, which
    // exists only in a failed result.
    ASSERT_FALSE(got.has_value()) << tc.name;
    std::string want = tc.want;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(got.error().message().starts_with(want))
          << tc.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want) << tc.name;
    }
  }
}

// Needs no file and no variables, since Reference takes no argument and describes the schema
// itself.
TEST_F(ConfigTest, ReferenceText) {
  auto ref = hx::scanner::config::Reference();
  HX_ASSERT_OK(ref);
  // Compares every byte, including the blanks: an entry without a description has a tab and then
  // the space that opens "(default", and one with neither ends in a bare tab. The text has no
  // final line end, as the printing command adds it.
  EXPECT_EQ(*ref, kReference);
  // The start and end are already covered by the full comparison; checked alone, they give a short
  // failure message that shows whether the order or the edges of the text went wrong.
  EXPECT_TRUE(ref->starts_with(
      "Environment variables:\n  HX_NSS_ADAPTIVE_BUFFER_SIZE uint\n    \t (default \"250000\")"));
  EXPECT_TRUE(ref->ends_with("\n  HX_NSS_WORKERS_SPAWN uint32\n    \t (default \"150\")"));
  // The networker paths have no variable and so must not be listed.
  // HX_NSS_LEASE_NETWORKER_CLAIM_TTL does not match, because LEASE_ stands between the prefix and
  // NETWORKER.
  EXPECT_EQ(ref->find("HX_NSS_NETWORKER"), std::string::npos);
}

}  // namespace
