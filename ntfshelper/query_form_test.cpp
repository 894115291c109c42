#include "ntfshelper/query_form.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ntfshelper/request_handlers.h"

namespace {

// What a form gives for one name: its value, or nothing when it is absent.
template <class Form>
std::optional<std::string> lookUp(const Form& form, const std::string& name) {
  try {
    return form.get(name);
  } catch (const Poco::NotFoundException&) {
    return std::nullopt;
  }
}

// A query reads as the library's HTML form reads it: the same failures, and the same value (or
// absence) for every name asked, through splitting, decoding, case, repeats, the byte order mark
// and the limits on fields, names and values.
TEST(QueryFormTest, ReadsAsTheLibrarysForm) {
  const std::string kNames[] = {"path", "user", "key", "op", "", "a b", "a+b", "p=q", "x"};
  const std::string kQueries[] = {
      "",
      "path=/ext/a.txt&user=ann",
      "PATH=/a&User=ann&path=ignored&USER=zed",
      "path=%2Fext%2Fa%20b.txt&user=a+b&key=k%2Bk",
      "path=a=b=c&user",
      "path&user=&key=&&&op=lock&",
      "&&=&path=x",
      "p%61th=%70&%75ser=u",
      "\xEF\xBB\xBFpath=bom&user=u",
      "user=u&\xEF\xBB\xBFpath=second",
      "a+b=plus&a%20b=escaped&a%2Bb=sign",
      "path=%e4%C3%A4&user=%00x",
      "x=%",
      "x=%4",
      "x=%4g&path=p",
      "path=p&x=%g4",
      "%zz=1&path=p",
      "path=p&x=ok%25",
      std::string(1024, 'n') + "=v&path=p",
      std::string(1025, 'n') + "=v&path=p",
      "\xEF\xBB\xBF" + std::string(1022, 'n') + "=v&path=p",
      "path=" + std::string(256 * 1024, 'v'),
      "path=" + std::string(256 * 1024 + 1, 'v'),
  };
  for (const std::string& query : kQueries) {
    std::optional<Poco::Net::HTMLForm> theirs(std::in_place);
    try {
      theirs->read(query);
    } catch (const Poco::Exception&) {
      theirs.reset();
    }
    std::optional<QueryForm> ours;
    try {
      ours.emplace(query);
    } catch (const Poco::Exception&) {
    }
    const std::string shown = query.substr(0, 60);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << shown;
    if (!ours) continue;
    for (const std::string& name : kNames) {
      EXPECT_EQ(lookUp(*ours, name), lookUp(*theirs, name)) << shown << " name " << name;
      EXPECT_EQ(ours->get(name, "fallback"), theirs->get(name, "fallback")) << shown;
    }
  }
  // The field limit, at and beyond it.
  for (const int fields : {100, 101}) {
    std::string query = "path=p";
    for (int i = 1; i < fields; ++i) query += "&f" + std::to_string(i) + "=v";
    Poco::Net::HTMLForm theirs;
    bool theirsRead = true;
    try {
      theirs.read(query);
    } catch (const Poco::Exception&) {
      theirsRead = false;
    }
    bool oursRead = true;
    try {
      QueryForm ours(query);
    } catch (const Poco::Exception&) {
      oursRead = false;
    }
    EXPECT_EQ(oursRead, theirsRead) << fields << " fields";
  }
}

// The routing's URI test agrees with the library's parser, also where it skips the parser.
TEST(QueryFormTest, TargetTestAgreesWithTheLibrarysParser) {
  const std::string kTargets[] = {
      "/", "/check", "/check?path=%2Fext%2Fa.txt&user=ann", "/check?path=%zz", "/check?x=%",
      "/check%", "/check%2", "/check%41", "/ch%zzeck?path=p", "/check#frag", "/check#%zz",
      "/check?path=p#%4", "/check?p=%zz#ok", "//host/check", "/check?a=b?c=%d", "check",
      "http://h/check", "http://h:x/check", "%zz", "?path=%zz", "/check?%", "/%?x",
      "/check?path=/a b", "/check\x01?x", ":x",
  };
  for (const std::string& target : kTargets) {
    bool library = true;
    try {
      Poco::URI parsed(target);
    } catch (const Poco::SyntaxException&) {
      library = false;
    }
    EXPECT_EQ(parsesAsUri(target), library) << target;
  }
}

}  // namespace
