// The toolkit on the POSIX layer: real programs, a real state folder, a local HTTP server.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/testing/sleeper.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/log_capture.h"
#include "panel/testing/scripted_screen.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ToolkitProcessTest : public ::testing::Test {
 protected:
  ToolkitProcessTest() : scope_({nullptr, nullptr, nullptr, nullptr, nullptr, &screen_}) {
    SetInstallRoot(root_.Root());
  }
  testing::FixtureRoot root_;
  testing::ScriptedScreen screen_;
  ScopedPanelSystem scope_;
  testing::LogCapture log_;
};

TEST_F(ToolkitProcessTest, RunCommandCaptureJoinsOutputAndErrorAndDropsNonAscii) {
  root_.PlaceScript("my tools\\report.sh",
                    "printf 'out1 '; printf 'err1 ' >&2; printf 'caf\\303\\251 %s %s ' \"$1\" "
                    "\"$(basename \"$PWD\")\"; echo end >&2; exit ${2:-0}\n");
  const std::string program = "\"" + root_.Native("my tools\\report.sh") + "\"";
  std::string output;
  EXPECT_TRUE(RunCommandCapture(program, {"arg"}, PanelPath("my tools"), output));
  EXPECT_EQ(output, "out1 err1 caf arg my tools end\n");
  EXPECT_THAT(log_.Lines(), ElementsAre("T: Ran: " + program +
                                        " rc: 0 output: out1 err1 caf arg my tools end\n"));
  std::string failed;
  EXPECT_FALSE(RunCommandCapture(program, {"x", "7"}, "", failed));
  EXPECT_THAT(failed, HasSubstr("out1 err1 caf x"));
  std::string missing;
  EXPECT_FALSE(RunCommandCapture(root_.Native("absent.exe"), {}, "", missing));
  EXPECT_EQ(missing, "System exception: Cannot launch process: " + root_.Native("absent.exe"));
}

TEST_F(ToolkitProcessTest, LaunchedProcessOutlivesItsHandleAndUsesThePanelsFolder) {
  const std::string sleeper = hx::os::testing::PlaceSleeper(root_.Root(), "converter-stub");
  int pid = 0;
  {
    ProcessHandle handle = LaunchProcess("\"" + sleeper + "\"", {"-headless"}, nullptr, nullptr,
                                         nullptr, "");
    pid = handle.Id();
  }
  auto run = hx::os::testing::WaitForSleeperRun(sleeper, pid);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->args, ElementsAre("-headless"));
  EXPECT_EQ(run->working_folder, std::filesystem::current_path().string());
  EXPECT_EQ(::kill(pid, 0), 0);  // still there
  hx::os::testing::EndSleepers(sleeper);
}

// The wrapper stand-in registers a real service that runs its application in its folder.
TEST_F(ToolkitProcessTest, InstallNssmServiceRegistersARunnableService) {
  root_.PlaceNssm();
  const std::string app = hx::os::testing::PlaceSleeper(root_.Native("nodejs"), "node.exe");
  std::filesystem::create_directories(root_.Native("pushservice"));
  EXPECT_TRUE(InstallNssmService("hxpushservice", PanelPath("pushservice"), "index.js", ""));
  EXPECT_THAT(screen_.Boxes(), ElementsAre(testing::ShownBox{"Success", "Service installed OK.",
                                                              BoxIcon::Information}));
  EXPECT_TRUE(IsServiceRegistered("hxpushservice"));
  EXPECT_TRUE(QueryServiceStopped("hxpushservice"));  // registering does not start it
  EXPECT_TRUE(StartServiceBusy("hxpushservice"));
  auto run = hx::os::testing::WaitForSleeperRun(app);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->args, ElementsAre("index.js"));
  EXPECT_EQ(run->working_folder, root_.Native("pushservice"));
  EXPECT_TRUE(StopServiceBusy("hxpushservice"));
  hx::os::testing::EndSleepers(app);
}

// A failed registration is not announced as done: the wrapper's exit codes are read.
TEST_F(ToolkitProcessTest, InstallNssmServiceOfAnExistingServiceFails) {
  root_.PlaceNssm();
  ASSERT_TRUE(InstallNssmService("hxwebdrm", PanelPath("webdrm"), "index.js", ""));
  EXPECT_FALSE(InstallNssmService("hxwebdrm", PanelPath("webdrm"), "index.js", ""));
  EXPECT_EQ(screen_.Boxes().size(), 1u);
  EXPECT_THAT(log_.Lines(),
              ::testing::Contains("E: Failed to install hxwebdrm: nssm install exited with code 3"));
}

TEST_F(ToolkitProcessTest, InstallNssmServiceWithAWrapperThatRegistersNothing) {
  root_.PlaceScript("nssm.exe", "exit 0\n");
  EXPECT_FALSE(InstallNssmService("hxorchestrator", PanelPath("htdocs\\src\\Scripts"),
                                  "hxorchestrator.js", ""));
  EXPECT_TRUE(screen_.Boxes().empty());
}

class BodyHandler final : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    if (request.getURI() == "/big?x=1") {
      response.send() << std::string(20000, 'b');
    } else if (request.getURI() == "/") {
      response.send() << "root";
    } else {
      response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
      response.send() << "missing";
    }
  }
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new BodyHandler;
  }
};

TEST(HttpProbeTest, BodiesStatusesAndRefusedConnections) {
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(socket.address().port());
  Poco::Net::HTTPServer server(new Factory, socket, new Poco::Net::HTTPServerParams);
  server.start();
  std::string body = "old";
  EXPECT_TRUE(HttpGetBody(base + "/big?x=1", body));
  EXPECT_EQ(body, std::string(20000, 'b'));
  EXPECT_TRUE(HttpGetBody(base, body));
  EXPECT_EQ(body, "root");
  EXPECT_FALSE(HttpGetBody(base + "/nothing", body));
  EXPECT_TRUE(ProbeHttp(base + "/nothing", 5));
  server.stop();
  socket.close();
  EXPECT_FALSE(HttpGetBody(base, body));
  EXPECT_FALSE(ProbeHttp(base, 1));
  EXPECT_FALSE(ProbeHttp("http://[bad", 1));
}

}  // namespace
}  // namespace Nelvor::Sync
