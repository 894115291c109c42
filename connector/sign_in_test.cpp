// The log-in flows against the test server: bodies sent, replies read into the state flags, and
// a log that never holds a secret.
#include <Poco/Environment.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"
#include "connector/uri_encoding.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::CommandReply;
using testing::LogCapture;
using testing::ScriptedReply;

constexpr char kGuestPath[] = "/core/loginguest";
constexpr char kRemotePath[] = "/core/authenticateprofile";
constexpr char kTwoFactorPath[] = "/core/2falogin";
constexpr char kDevicePath[] = "/core/requestdeviceaccess";

// Secrets of the configuration and of the replies; none may reach the log.
constexpr char kPassword[] = "s3cret pass";
// The space matters here as in the password: the encoded form, blue%20whale, is a different string
// and is looked for separately in the log.
constexpr char kAnswer[] = "blue whale";
constexpr char kDeviceCode[] = "DEV-7781";
constexpr char kOneTimeCode[] = "493021";
constexpr char kToken[] = "tok-2fa-9931";

// The state flags as one value, so that a single comparison also catches a flag that was set when
// it should have stayed false. The brace lists in the case tables follow this field order.
struct Flags {
  bool loggedIn, loginFailed, twoFactor, deviceAuth, timedOut, invalid, admin;
  bool operator==(const Flags&) const = default;
};
// Lets a failed comparison print the flags by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
  return out << "{in=" << f.loggedIn << " failed=" << f.loginFailed << " 2fa=" << f.twoFactor
             << " dev=" << f.deviceAuth << " timedout=" << f.timedOut << " invalid=" << f.invalid
             << " admin=" << f.admin << "}";
}
// The values are matched to the fields by position. As they are all bool, a swapped pair would
// still compile, so keep this order in step with Flags.
Flags flagsOf(const HXConnector& c) {
  return {c.isLoggedIn(),
          c.isLoginFailed(),
          c.isTwoFactorRequired(),
          c.isDeviceAuthRequired(),
          c.isAuthCodeTimedOut(),
          c.isAuthCodeInvalid(),
          c.isAdminApprovalRequired()};
}
// The state of a connector on which no log-in has succeeded, been refused or asked for a further
// step.
constexpr Flags kNone{false, false, false, false, false, false, false};

// Leaves out RMC_CLIENT_TYPE on purpose: the connector then sends type 0, which is the default
// tail of identityBody(). Cases that need another type add the key themselves.
ConfigMap identity() {
  return {{"RMC_CLIENT_ID", "cid-1"},
          {"RMC_CLIENT_DISP_NAME", "Office PC"},
          {"RMC_CLIENT_APP_VERSION", "5.1"},
          {"RMC_CLIENT_OS_TYPE", "win"},
          {"RMC_CLIENT_OS_VERSION", "10.0"}};
}

// The identity fields as they are sent for identity().
std::string identityBody(const std::string& typeTail = "&remote_client_type=0") {
  // The connector adds the machine's node name in parentheses to the display name, so the expected
  // text is built at run time. The API level is sent as 4 although identity() has no key for it.
  return "&remote_client_id=cid-1&remote_client_api_level=4&remote_client_disp_name=" +
         uriEncode("Office PC (" + Poco::Environment::nodeName() + ")") +
         "&remote_client_app_version=5.1&remote_client_os_type=win&remote_client_os_version=10.0" +
         typeTail;
}

// Builds a full configuration in layers: identity, then address and profile, then the keys of the
// case. The result is shared with the connector that connectorWith() makes.
std::shared_ptr<ConfigMap> mapFor(const std::string& url, ConfigMap keys) {
  auto map = std::make_shared<ConfigMap>(identity());
  (*map)["url"] = url;
  (*map)["profile"] = "alice@example.com";
  // Assigns rather than inserts, so a key given by the case replaces one that was set before it.
  for (auto& [k, v] : keys) (*map)[k] = v;
  return map;
}

HXConnector connectorWith(std::shared_ptr<ConfigMap> map) {
  return HXConnector(ConnectorConfig{.configMaps = {std::move(map)}, .clientName = "HxClient"});
}

// A reply that sets two cookies, the first with a Path attribute. A session made from it should
// report the names sid and lang, in that order.
ScriptedReply withCookies(std::string body) {
  return {.body = std::move(body),
          .headers = {{"Set-Cookie", "sid=abc; Path=/"}, {"Set-Cookie", "lang=en"}}};
}

// Returns the names of the cookies a session holds, in the order they are sent. It makes a copy of
// the connector fetch the authentication info and reads the Cookie header that reaches the server,
// so the flags and messages of the caller's connector are not disturbed. It also replaces the
// server's scripted reply for that path.
std::vector<std::string> cookieNames(const HXConnector& c, ApiTestServer& server) {
  // The cookies are seen as the next request carries them.
  HXConnector copy = c;
  bool differs = false;
  server.reply("/core/getauthenticationinfo",
               {.body = "<r><info><profile>alice@example.com</profile></info></r>"});
  copy.getAuthenticationInfo(differs);
  // If the request never reached the server there is nothing to read, and the empty list makes the
  // caller's comparison fail wherever cookies are expected.
  const auto sent = server.requests("/core/getauthenticationinfo");
  if (sent.empty()) return {};
  const std::string jar = sent.back().header("Cookie");
  std::vector<std::string> names;
  // Walks the header pair by pair. For "sid=abc; lang=en", '=' is at 3 and gives sid, ';' is at 7,
  // and the next name starts at 9. The second '=' is at 13 and gives lang, and with no further ';'
  // the walk jumps to the end, 16.
  for (std::size_t at = 0; at < jar.size();) {
    const std::size_t eq = jar.find('=', at);
    if (eq == std::string::npos) break;
    names.push_back(jar.substr(at, eq - at));
    const std::size_t semi = jar.find(';', eq);
    // If just blanks follow the last ';', find_first_not_of gives npos, which is not below the
    // size, so the loop ends there too.
    at = semi == std::string::npos ? jar.size() : jar.find_first_not_of(' ', semi + 1);
  }
  return names;
}

// Looks for the secrets in every captured line. The password and the answer are also searched in
// encoded form, and the password as its SHA-1 digest, since that is what the remote log-in sends.
// The codes and the token have no characters that need encoding, so one form is enough.
void expectNoSecretLogged(const LogCapture& log) {
  const std::string secrets[] = {
      kPassword,          uriEncode(kPassword), sha1Hex(kPassword), kAnswer,
      uriEncode(kAnswer), kDeviceCode,          kOneTimeCode,       kToken};
  for (const auto& line : log.texts()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "logged: " << line;
    }
  }
}

// Runs Authenticate() with different keys and compares the exact form body, or proves that no
// request was sent. Mode 0 or no mode sends the password; modes 1, 2 and -1 send the device code
// as dsc.
TEST(GuestLoginTest, ConfigurationDecidesTheBody) {
  const std::string user = "userid=alice%40example.com";
  // A mode that is not a whole 32-bit number counts as not given: "1a", " 1" and 2147483648, one
  // above the largest signed value, all send the password although a code is present. Mode 1
  // without a code does not fall back to the password; it fails. A missing code and an empty one
  // are logged with different texts.
  const struct {
    std::string name;
    ConfigMap keys;
    std::string body;  // empty: no request
    // Compared just for the cases without a request, where the log tells why the log-in stopped.
    std::string logged;
  } kCases[] = {
      {"password",
       {{"password", kPassword}},
       user + "&password=s3cret%20pass" + identityBody(),
       ""},
      {"mode 1 with code",
       {{"loginmode", "1"}, {"devauthcode", kDeviceCode}, {"password", kPassword}},
       user + "&dsc=DEV-7781" + identityBody(),
       ""},
      {"mode 2 with code",
       {{"loginmode", "2"}, {"devauthcode", kDeviceCode}},
       user + "&dsc=DEV-7781" + identityBody(),
       ""},
      {"mode -1 with code",
       {{"loginmode", "-1"}, {"devauthcode", kDeviceCode}},
       user + "&dsc=DEV-7781" + identityBody(),
       ""},
      {"letters",
       {{"loginmode", "1a"}, {"password", kPassword}, {"devauthcode", kDeviceCode}},
       user + "&password=s3cret%20pass" + identityBody(),
       ""},
      {"blank before digits",
       {{"loginmode", " 1"}, {"password", kPassword}, {"devauthcode", kDeviceCode}},
       user + "&password=s3cret%20pass" + identityBody(),
       ""},
      {"beyond 32 bits",
       {{"loginmode", "2147483648"}, {"password", kPassword}, {"devauthcode", kDeviceCode}},
       user + "&password=s3cret%20pass" + identityBody(),
       ""},
      {"type present but empty",
       {{"password", kPassword}, {"RMC_CLIENT_TYPE", ""}},
       user + "&password=s3cret%20pass" + identityBody("&remote_client_type="),
       ""},
      {"type given",
       {{"password", kPassword}, {"RMC_CLIENT_TYPE", "3"}},
       user + "&password=s3cret%20pass" + identityBody("&remote_client_type=3"),
       ""},
      {"mode 1 without code",
       {{"loginmode", "1"}, {"password", kPassword}},
       "",
       "Cannot find plain text key for Guest Login"},
      {"mode 1 empty code",
       {{"loginmode", "1"}, {"devauthcode", ""}},
       "",
       "No dev auth code available"},
      {"empty password",
       {{"loginmode", "0"}, {"password", ""}},
       "",
       "Cannot find plain text key for Guest Login"},
      {"no password", {}, "", "Cannot find plain text key for Guest Login"},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    // The server would accept any log-in, so a false result in the cases without a body comes from
    // the connector's own check of its configuration.
    server.reply(kGuestPath, {.body = CommandReply("1", "")});
    HXConnector connector = connectorWith(mapFor(server.url(), c.keys));
    // A leftover message from before. The log-in has to clear it even when it gives up before
    // sending, which the empty message below confirms.
    connector.setLastErrorMessage("old");
    LogCapture log;
    EXPECT_EQ(connector.Authenticate(), !c.body.empty()) << c.name;
    const auto sent = server.requests(kGuestPath);
    if (c.body.empty()) {
      EXPECT_TRUE(sent.empty()) << c.name;
      EXPECT_TRUE(log.contains(c.logged, Poco::Message::PRIO_ERROR)) << c.name;
      EXPECT_EQ(flagsOf(connector), kNone) << c.name;
      EXPECT_EQ(connector.takeLastErrorMessage(), "") << c.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].body, c.body) << c.name;
      EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    }
    expectNoSecretLogged(log);
  }
}

// Feeds one guest reply at a time and checks everything it leaves behind: result, flags, messages,
// log lines and cookies.
TEST(GuestLoginTest, ReplyDecidesTheState) {
  // The same reply can mean different things by mode: result 0 in mode 1 asks for a new device
  // authorization, but in mode 2 it is a plain failure with the server's message kept. The body is
  // read even with status 403. A reply with no record or two records sets no flag, not even the
  // failed one, and two records that both say 1 do not log in.
  const struct {
    std::string name;
    std::string mode;
    ScriptedReply reply;
    bool result;
    Flags flags;
    std::vector<std::string> cookies;
    std::string lastError;
    std::string exceptionName;  // a part of it
    std::string logged;
  } kCases[] = {
      {"1 with cookies",
       "0",
       withCookies(CommandReply("1", "")),
       true,
       {true, false, false, false, false, false, false},
       {"sid", "lang"},
       "",
       "",
       ""},
      {"1 without cookies",
       "0",
       {.body = CommandReply("1", "")},
       true,
       {true, false, false, false, false, false, false},
       {},
       "",
       "",
       ""},
      {"3",
       "0",
       {.body = CommandReply("3", kToken)},
       false,
       {false, false, true, false, false, false, false},
       {},
       "",
       "",
       "TWO FA Required"},
      {"10",
       "1",
       {.body = CommandReply("10", "late")},
       false,
       {false, false, false, false, true, false, false},
       {},
       "",
       "",
       "Authentication code timed out (Requires user to refresh login in browser)"},
      {"0 in mode 1",
       "1",
       {.body = CommandReply("0", "bad code")},
       false,
       {false, false, false, true, false, true, false},
       {},
       "",
       "",
       "Authorization code is invalid. Required re authorization flow"},
      {"0 in mode 2",
       "2",
       {.body = CommandReply("0", "bad code")},
       false,
       {false, true, false, false, false, false, false},
       {},
       "bad code",
       "",
       "Guest Login failed.  result=0 message: bad code"},
      {"refused with status 403",
       "0",
       {.status = 403, .body = CommandReply("4", "locked")},
       false,
       {false, true, false, false, false, false, false},
       {},
       "locked",
       "",
       "Guest Login failed.  result=4 message: locked"},
      {"two records",
       "0",
       {.body = "<commands><command><result>1</result></command><command><result>1</result>"
                "</command></commands>"},
       false,
       kNone,
       {},
       "",
       "",
       "Unexpected XML response for loginguest."},
      {"no record",
       "0",
       {.body = "<commands/>"},
       false,
       kNone,
       {},
       "",
       "",
       "Unexpected XML response for loginguest."},
      {"not XML",
       "0",
       {.body = "<html><body>oops"},
       false,
       kNone,
       {},
       "Invalid response, check Server.",
       "SAXParseException",
       ""},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    server.reply(kGuestPath, c.reply);
    // The password and the code are both configured in each case, so the mode alone decides which
    // one is sent.
    HXConnector connector = connectorWith(
        mapFor(server.url(),
               {{"loginmode", c.mode}, {"password", kPassword}, {"devauthcode", kDeviceCode}}));
    LogCapture log;
    EXPECT_EQ(connector.doGuestLogin(), c.result) << c.name;
    EXPECT_EQ(flagsOf(connector), c.flags) << c.name;
    EXPECT_EQ(connector.takeLastErrorMessage(), c.lastError) << c.name;
    const std::string exceptionName = connector.takeLastExceptionName();
    // An empty expectation is compared exactly, because HasSubstr("") would match any name and
    // hide an unexpected exception.
    if (c.exceptionName.empty()) {
      EXPECT_EQ(exceptionName, "") << c.name;
    } else {
      EXPECT_THAT(exceptionName, ::testing::HasSubstr(c.exceptionName)) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
    // The elapsed time is not demanded when the reply cannot be parsed, as the log-in then ends
    // through an exception.
    EXPECT_TRUE(log.contains("Harbex::HXConnector::doGuestLogin : Elapsed time = ") ||
                c.name == "not XML")
        << c.name;
    // The probe sends one more request while the log is still being captured, so the secret check
    // below covers its lines too.
    if (c.result) {
      EXPECT_EQ(cookieNames(connector, server), c.cookies) << c.name;
    }
    expectNoSecretLogged(log);
  }
}

// Follows a token from the guest reply into the second-factor request, then tries a log-in with
// the server gone.
TEST(GuestLoginTest, TwoFactorTokenAndConnectionFailure) {
  ApiTestServer server;
  // The message field of result 3 is the token. The connector stores it, and do2FALogin() sends it
  // back with the user's code.
  server.reply(kGuestPath, {.body = CommandReply("3", kToken)});
  server.reply(kTwoFactorPath, withCookies(CommandReply("1", "")));
  HXConnector connector = connectorWith(mapFor(server.url(), {{"password", kPassword}}));
  LogCapture log;
  EXPECT_FALSE(connector.doGuestLogin());
  EXPECT_TRUE(connector.isTwoFactorRequired());
  EXPECT_TRUE(connector.do2FALogin(kOneTimeCode));
  const auto sent = server.requests(kTwoFactorPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            "userid=alice%40example.com&code=493021&token=tok-2fa-9931" + identityBody());
  // Logged in; the two-factor flag and token stay as they were.
  EXPECT_EQ(flagsOf(connector), (Flags{true, false, true, false, false, false, false}));
  // The session cookies come from the second-factor reply, since the guest reply before it set
  // none.
  EXPECT_EQ(cookieNames(connector, server), (std::vector<std::string>{"sid", "lang"}));
  EXPECT_TRUE(log.contains("2FA Login successful!", Poco::Message::PRIO_TRACE));
  EXPECT_TRUE(log.contains(" RMC Display Name = Office PC (", Poco::Message::PRIO_DEBUG));
  expectNoSecretLogged(log);

  // A server that cannot be reached: the library's display text and class name are kept.
  server.stop();
  // The connector was logged in until now. A new attempt drops that state first, so a failed
  // connection leaves it logged out rather than on the old session.
  EXPECT_FALSE(connector.doGuestLogin());
  EXPECT_FALSE(connector.isLoggedIn());
  EXPECT_THAT(connector.takeLastErrorMessage(), ::testing::HasSubstr("refused"));
  EXPECT_THAT(connector.takeLastExceptionName(), ::testing::HasSubstr("Poco::Net::"));
}

// Without a configuration map there is no address to send to, so no server is needed: the call has
// to fail by itself and log the reason.
TEST(GuestLoginTest, AuthenticateWithoutConfiguration) {
  HXConnector connector(ConnectorConfig{.clientName = "HxClient"});
  LogCapture log;
  EXPECT_FALSE(connector.Authenticate());
  EXPECT_TRUE(log.contains("No configuration data loaded. Authentication cannot be performed",
                           Poco::Message::PRIO_ERROR));
}

// Checks whether the server's profile differs from the configured one, and that the out parameter
// keeps its value when the reply is unusable.
TEST(AuthenticationInfoTest, ProfileComparison) {
  const struct {
    std::string name;
    // Unset leaves the key out of the map. A profile that is not configured counts as different
    // from whatever the server reports.
    std::optional<std::string> configured;
    std::string body;
    bool result;
    std::optional<bool> differs;  // unset: not written
  } kCases[] = {
      {"same", "alice", "<r><info><profile>alice</profile></info></r>", true, false},
      {"other case", "alice", "<r><info><profile>Alice</profile></info></r>", true, true},
      {"not configured", std::nullopt, "<r><info><profile>bob</profile></info></r>", true, true},
      {"two records", "alice", "<r><info/><info/></r>", false, std::nullopt},
      {"not XML", "alice", "oops", false, std::nullopt},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    server.reply("/core/getauthenticationinfo", {.body = c.body});
    // Built by hand because mapFor() sets a profile itself, which would spoil the case where none
    // is configured.
    auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}});
    if (c.configured) (*map)["profile"] = *c.configured;
    HXConnector connector = connectorWith(map);
    LogCapture log;
    bool differs = false, untouched = true;
    // Starts as true, so the case "same" proves that false was written, and the failing cases show
    // that the value was not reset to false.
    differs = untouched;
    EXPECT_EQ(connector.getAuthenticationInfo(differs), c.result) << c.name;
    EXPECT_EQ(differs, c.differs.value_or(untouched)) << c.name;
    if (c.name == "two records") {
      EXPECT_TRUE(log.contains(
          "Unexpected XML response for getauthenticationinfo. Record count other than 1!"));
    }
    if (c.name == "not XML") {
      EXPECT_TRUE(log.contains("Harbex::HXConnector::getAuthenticationInfo: Caught Exception "));
    }
  }
}

// Checks which password value goes into the remote log-in, together with the question and the
// answer.
TEST(RemoteLoginTest, PasswordDigestAndAnswer) {
  const struct {
    std::string name;
    // It is the presence of sha1password that counts, not its content: an empty one still wins
    // over the password and is sent as an empty field. Otherwise the digest is computed from the
    // password.
    ConfigMap keys;
    std::string password;  // as sent
  } kCases[] = {
      {"digest of password", {{"password", kPassword}}, sha1Hex(kPassword)},
      {"sha1password wins", {{"password", kPassword}, {"sha1password", "ab12"}}, "ab12"},
      {"sha1password empty", {{"password", kPassword}, {"sha1password", ""}}, ""},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    server.reply(kRemotePath, withCookies(CommandReply("1", "")));
    ConfigMap keys = c.keys;
    keys["remoteans"] = kAnswer;
    HXConnector connector = connectorWith(mapFor(server.url(), keys));
    LogCapture log;
    EXPECT_TRUE(connector.doRemoteLogin("Pet's name?")) << c.name;
    const auto sent = server.requests(kRemotePath);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // Unlike the guest log-in, this body has no user id and no identity fields. The question is
    // encoded as well: the quote becomes %27, the blank %20 and the question mark %3F.
    EXPECT_EQ(sent[0].body,
              "secretqn=Pet%27s%20name%3F&secretans=blue%20whale&password=" + c.password)
        << c.name;
    // A SHA-1 digest has 20 bytes, so its hex form has 40 characters.
    EXPECT_EQ(sha1Hex(kPassword).size(), 40u);
    EXPECT_TRUE(
        log.contains("Harbex::HXConnector::doRemoteLogin: Server requires remote answer "
                     "for question Pet's name?",
                     Poco::Message::PRIO_INFORMATION));
    // The address may appear in the log, but the fields sent to it may not; the secret check at
    // the end of the case confirms that.
    EXPECT_TRUE(log.contains(server.url() + kRemotePath, Poco::Message::PRIO_TRACE));
    EXPECT_EQ(cookieNames(connector, server), (std::vector<std::string>{"sid", "lang"}));
    expectNoSecretLogged(log);
  }
}

// Plays lists of replies against one call of doRemoteLogin(), which answers repeated questions by
// itself until it gets another result or reaches its limit.
TEST(RemoteLoginTest, RepliesInTurn) {
  // Result 2 asks again, and its message is the next question.
  const ScriptedReply again = {.body = CommandReply("2", "First school?")};
  const struct {
    std::string name;
    // Used up in order, with the last one repeated: a single "again" is enough to serve all three
    // requests of the endless case.
    std::vector<ScriptedReply> replies;
    bool result;
    // Counts the first answer too, so one repeated question gives 2 requests and the limit is
    // reached at 3.
    std::size_t requests;
    // A reply without a record sets the failed flag here, unlike in the guest log-in, while one
    // that is not XML leaves all flags down. A result 3 after two questions still leads to the
    // second factor, because the limit applies to a third repeat of the question. Result 1 logs in
    // even with status 500.
    Flags flags;
    std::string lastError;
    std::string logged;
  } kCases[] = {
      {"question then 1",
       {again, {.body = CommandReply("1", "")}},
       true,
       2,
       {true, false, false, false, false, false, false},
       "",
       "Login successful!"},
      {"1 with status 500",
       {{.status = 500, .body = CommandReply("1", "")}},
       true,
       1,
       {true, false, false, false, false, false, false},
       "",
       "500 Internal Server Error"},
      // A server that keeps asking gets three answers, then the log-in ends failed.
      {"2 without end",
       {again},
       false,
       3,
       {false, true, false, false, false, false, false},
       "",
       "Login failed. Secret question asked again after 3 answers"},
      {"two questions then 3",
       {again, again, {.body = CommandReply("3", kToken)}},
       false,
       3,
       {false, false, true, false, false, false, false},
       "",
       "2FA response required"},
      {"refused",
       {{.body = CommandReply("0", "wrong answer")}},
       false,
       1,
       {false, true, false, false, false, false, false},
       "wrong answer",
       "parseLoginResponse: Login failed.  result=0 message: wrong answer"},
      {"no record",
       {{.body = "<commands/>"}},
       false,
       1,
       {false, true, false, false, false, false, false},
       "",
       "parseLoginResponse : Unexpected XML response."},
      {"not XML",
       {{.body = "{json}"}},
       false,
       1,
       kNone,
       "",
       "parseLoginResponse : Caught Exception "},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    server.replies(kRemotePath, c.replies);
    HXConnector connector =
        connectorWith(mapFor(server.url(), {{"password", kPassword}, {"remoteans", kAnswer}}));
    connector.setLastErrorMessage("old");
    LogCapture log;
    EXPECT_EQ(connector.doRemoteLogin("Pet's name?"), c.result) << c.name;
    const auto sent = server.requests(kRemotePath);
    EXPECT_EQ(sent.size(), c.requests) << c.name;
    // From the second request on, the question must be the one from the server's reply, not the
    // one the caller passed in.
    if (sent.size() > 1) {
      EXPECT_EQ(sent[1].param("secretqn"), "First school?") << c.name;
    }
    EXPECT_EQ(flagsOf(connector), c.flags) << c.name;
    EXPECT_EQ(connector.takeLastErrorMessage(), c.lastError) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
    expectNoSecretLogged(log);
  }
  // The bound counts one log-in's questions: a second log-in is answered again.
  ApiTestServer server;
  server.replies(kRemotePath, {again, again, {.body = CommandReply("1", "")}});
  HXConnector connector =
      connectorWith(mapFor(server.url(), {{"password", kPassword}, {"remoteans", kAnswer}}));
  EXPECT_TRUE(connector.doRemoteLogin("q"));
  EXPECT_TRUE(connector.doRemoteLogin("q"));
  // The first call uses three requests, for the replies 2, 2 and 1. The second call gets the
  // repeated last reply and needs one, which makes 4.
  EXPECT_EQ(server.requests(kRemotePath).size(), 4u);
}

// Calls do2FALogin() without a guest log-in before it, so its replies are judged from a fresh
// state and with no stored token.
TEST(TwoFactorLoginTest, RepliesAndEmptyToken) {
  const struct {
    std::string name;
    ScriptedReply reply;
    bool result;
    // Only a refusal sets the failed flag. A reply with two records or one that is not XML gives
    // false but leaves the flags as they were.
    Flags flags;
    std::string lastError;
    std::string logged;
  } kCases[] = {
      {"1",
       {.body = CommandReply("1", "")},
       true,
       {true, false, false, false, false, false, false},
       "",
       "2FA Login successful!"},
      {"refused",
       {.body = CommandReply("0", "code expired")},
       false,
       {false, true, false, false, false, false, false},
       "code expired",
       "2FA login failed.  result=0 message: code expired"},
      {"two records",
       {.body = "<c><command/><command/></c>"},
       false,
       kNone,
       "",
       "Unexpected XML response for 2falogin. More than the expected records received!"},
      {"not XML", {.body = "nope"}, false, kNone, "", ""},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    server.reply(kTwoFactorPath, c.reply);
    HXConnector connector = connectorWith(mapFor(server.url(), {{"password", kPassword}}));
    // The old text must be gone afterwards, also in the cases where the server's reply supplies no
    // new one.
    connector.setLastErrorMessage("old");
    LogCapture log;
    EXPECT_EQ(connector.do2FALogin(kOneTimeCode), c.result) << c.name;
    const auto sent = server.requests(kTwoFactorPath);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // No log-in asked for a second factor: the token is empty.
    EXPECT_EQ(sent[0].body, "userid=alice%40example.com&code=493021&token=" + identityBody())
        << c.name;
    EXPECT_EQ(flagsOf(connector), c.flags) << c.name;
    EXPECT_EQ(connector.takeLastErrorMessage(), c.lastError) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
    expectNoSecretLogged(log);
  }
}

// Checks how the reply to a device request moves the connector from waiting for a second factor to
// waiting for a device code.
TEST(DeviceAccessTest, RepliesDecideTheDeviceFlow) {
  // Results 1 and 2 both succeed, clear the two-factor flag and set the device flag; 2 also says
  // that an administrator has to approve first. On a refusal or a malformed reply the two-factor
  // flag stays set.
  const struct {
    std::string name;
    ScriptedReply reply;
    bool result;
    Flags flags;  // from a connector that was waiting for a second factor
    // Filled on success too: the server's message is the instruction to show to the user, and it
    // is read through the same call as an error.
    std::string lastError;
    std::string logged;
  } kCases[] = {
      {"user code",
       {.body = CommandReply("1", "Open the browser")},
       true,
       {false, false, false, true, false, false, false},
       "Open the browser",
       "Authorization submitted. Require User Auth code"},
      {"administrator",
       {.body = CommandReply("2", "Wait for the admin")},
       true,
       {false, false, false, true, false, false, true},
       "Wait for the admin",
       "Authorization submitted. Admin Approval Required first"},
      {"refused",
       {.body = CommandReply("0", "no devices")},
       false,
       {false, true, true, false, false, false, false},
       "no devices",
       "Authorization  failed.  result=0 message: no devices"},
      {"two records",
       {.body = "<c><command/><command/></c>"},
       false,
       {false, false, true, false, false, false, false},
       "",
       "Unexpected XML response for loginguest. More than the expected records received!"},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    // Result 3 puts the connector into the two-factor state that the flags in the table start
    // from.
    server.reply(kGuestPath, {.body = CommandReply("3", kToken)});
    server.reply(kDevicePath, c.reply);
    HXConnector connector = connectorWith(mapFor(server.url(), {{"password", kPassword}}));
    LogCapture log;
    ASSERT_FALSE(connector.doGuestLogin());  // two-factor required
    EXPECT_EQ(connector.requestDeviceAccess(), c.result) << c.name;
    EXPECT_EQ(flagsOf(connector), c.flags) << c.name;
    EXPECT_EQ(connector.takeLastErrorMessage(), c.lastError) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
    const auto sent = server.requests(kDevicePath);
    ASSERT_EQ(sent.size(), 1u);
    // Just the user id and the identity are sent. The configured password and the token from the
    // guest reply stay out of this request.
    EXPECT_EQ(sent[0].body, "userid=alice%40example.com" + identityBody()) << c.name;
    expectNoSecretLogged(log);
  }
}

}  // namespace
}  // namespace Harbex
