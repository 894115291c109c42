#include "setup/pkg/modules/async/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/testing/temp_dir.h"
#include "pkg/quote/quote.h"

namespace hx::setup::async {
namespace {

TEST(AsyncPathsTest, JoinsInBothForms) {
  EXPECT_EQ(joinPath({"C:\\hx\\async\\", "output", "stdout.log"}), "C:\\hx\\async\\output\\stdout.log");
  EXPECT_EQ(joinPath({"C:/hx//htdocs", "resources", "tools", "async", "environment.php"}),
            "C:\\hx\\htdocs\\resources\\tools\\async\\environment.php");
  EXPECT_EQ(joinPath({"C:\\hx\\async", "HX-Orchestrator.exe"}), "C:\\hx\\async\\HX-Orchestrator.exe");
  // The installers are joined with "/", the configured folder keeps its backslashes.
  EXPECT_EQ(installerPath("C:\\hx\\async", "erlang.exe"), "C:\\hx\\async/installers/erlang.exe");
  EXPECT_EQ(installerPath("C:\\hx\\async\\", "rabbitmq.exe"),
            "C:\\hx\\async\\/installers/rabbitmq.exe");
  EXPECT_EQ(installerPath("/opt/hx//async/./", "erlang.exe"), "/opt/hx/async/installers/erlang.exe");
  // %q shows a Windows path with doubled backslashes.
  EXPECT_EQ(hx::Quote("C:\\hx\\async/installers/erlang.exe"),
            "\"C:\\\\hx\\\\async/installers/erlang.exe\"");
}

TEST(AsyncPathsTest, SamePathIgnoresQuotesBlanksCaseAndSeparators) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"\"C:\\hx\\nssm.exe\"", "C:\\hx\\nssm.exe", true},
      {"  \"C:\\HX\\tools\\..\\nssm.EXE\" \n", "c:/hx/nssm.exe", true},
      {"C:\\hx\\nssm.exe", "C:\\hx\\nssm\\nssm.exe", false},
      {"\"C:\\hx\\nssm.exe\" start", "C:\\hx\\nssm.exe", false},
      {"/opt/hx/nssm.exe", "\\opt\\hx\\nssm.exe", true},
      {"", "\"\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(AsyncPathsTest, ServerBaseIsTheFolderAboveTheVersionedFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"C:\\Program Files\\RabbitMQ Server\\rabbitmq_server-3.13.7\\sbin\\erlsrv.exe\" -x y",
       "C:\\Program Files\\RabbitMQ Server"},
      {"C:\\RMQ\\RabbitMQ_Server-4.0.5\\erts\\bin\\erlsrv.exe -sname x",
       "C:\\RMQ"},
      {"\"C:\\Program Files\\erl\\bin\\erlsrv.exe\"", ""},
      {"\"C:\\rabbitmq_server-1\\sbin\\x.exe", "\"C:"},  // no closing quote: quote kept
      {"erlsrv.exe", ""},
      {"", ""},
      {"C:\\rabbitmq_server-1", ""},  // the program's folder is the root
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(serverBaseFromBinary(line), want) << line;
}

TEST(AsyncPathsTest, PluginsScriptOfTheLexicallyLastFolderWins) {
  os::testing::TempDir dir;
  auto place = [&](const std::string& version) {
    const std::string sbin = dir.path() + "/rabbitmq_server-" + version + "/sbin";
    std::filesystem::create_directories(sbin);
    std::ofstream(sbin + "/rabbitmq-plugins.bat") << "@echo off\n";
  };
  auto none = globPluginsBat(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no rabbitmq-plugins.bat under " + hx::Quote(dir.path()));

  std::filesystem::create_directories(dir.path() + "/rabbitmq_server-9.9.9/sbin");  // no script
  place("3.13.0");
  place("3.9.0");
  auto found = globPluginsBat(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, joinPath({dir.path(), "rabbitmq_server-3.9.0", "sbin", "rabbitmq-plugins.bat"}));
  place("3.13.7");
  place("4.0.5");
  EXPECT_EQ(globPluginsBat(dir.path()).value(),
            joinPath({dir.path(), "rabbitmq_server-4.0.5", "sbin", "rabbitmq-plugins.bat"}));
}

}  // namespace
}  // namespace hx::setup::async
