// The Webserver row's Start clicked on the dialog under the test display: it brings up the
// message queue, the push service, the document preview and WebDRM services and the web server,
// answering the boxes on the way, and the next status pass shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <thread>

#include "os/service_registry.h"
#include "os/testing/sleeper.h"
#include "os/testing/test_programs.h"
#include "panel/component_handlers.h"
#include "panel/install_root.h"
#include "panel/message_queue_row.h"
#include "panel/my_dialog.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/row_harness.h"
#include "pkg/testenv/testenv.h"

// Last: X11 defines names (Status, None) that the headers above use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool StartToolkitOnce(const std::string& display) {
  static bool started = [&] {
    ::setenv("DISPLAY", display.c_str(), 1);
    if (wxTheApp == nullptr) {
      wxApp::SetInstance(new wxApp);
      static int argc = 1;
      static char name[] = "hx_panel_it_test";
      static char* argv[] = {name, nullptr};
      if (!wxEntryStart(argc, argv)) return false;
      wxInitAllImageHandlers();
    }
    return true;
  }();
  return started;
}

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every modal box is answered with OK at once; its text is kept.
class AnswerEveryBox final : public wxModalDialogHook {
 public:
  std::vector<std::string> texts;

 protected:
  int Enter(wxDialog* dialog) override {
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
      texts.push_back(box->GetMessage().utf8_string());
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

// The wx screen without its long pauses, so that the service waits do not hold the test.
class QuickScreen final : public Screen {
 public:
  void MessageBox(const std::string& c, const std::string& t, BoxIcon i) override {
    wx_.MessageBox(c, t, i);
  }
  bool AskYesNo(const std::string& c, const std::string& t, BoxIcon i) override {
    return wx_.AskYesNo(c, t, i);
  }
  std::optional<std::string> AskText(const std::string& c, const std::string& p,
                                     const std::string& v) override {
    return wx_.AskText(c, p, v);
  }
  std::optional<std::string> ChooseFile(const std::string& c, const std::string& w) override {
    return wx_.ChooseFile(c, w);
  }
  std::unique_ptr<BusyWindow> ShowBusy(const std::string& text) override {
    return wx_.ShowBusy(text);
  }
  void SafeYield() override { wx_.SafeYield(); }
  void Pause(std::chrono::milliseconds time) override {
    std::this_thread::sleep_for(std::min(time, std::chrono::milliseconds(250)));
  }

 private:
  WxScreen wx_;
};

wxImage Capture(const wxRect& area) {
  wxImage image(area.GetWidth(), area.GetHeight());
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return image;
  XImage* shot = XGetImage(x, DefaultRootWindow(x), area.GetX(), area.GetY(), area.GetWidth(),
                           area.GetHeight(), AllPlanes, ZPixmap);
  if (shot != nullptr) {
    for (int py = 0; py < area.GetHeight(); ++py)
      for (int px = 0; px < area.GetWidth(); ++px) {
        const unsigned long pixel = XGetPixel(shot, px, py);
        image.SetRGB(px, py, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
      }
    XDestroyImage(shot);
  }
  XCloseDisplay(x);
  return image;
}

TEST(WebserverGuiTest, StartBringsUpTheChainInOrder) {
  HX_REQUIRE_SERVER(display, "HX_TEST_DISPLAY");
  ASSERT_TRUE(StartToolkitOnce(display));
  testing::FixtureRoot root;
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(root.Root());
  SetInstallRoot(root.Root());
  root.PlaceNssm();
  root.PlaceSrvany();
  std::vector<std::string> copies;
  auto sleeper = [&](const std::string& folder, const std::string& name) {
    copies.push_back(hx::os::testing::PlaceSleeper(root.Native(folder), name));
    return copies.back();
  };
  sleeper("nodejs", "node.exe");
  sleeper("java\\bin", "java.exe");
  const std::string httpd = sleeper("apache\\bin", "httpd.exe");
  const std::string tool = hx::os::testing::TestProgramPath("hx-os-tool");
  hx::os::testing::WriteSleeperSettings(
      httpd, {.rules = {{"-k install",
                         "exec '" + tool + "' services create Apache2.4 \"\\\"$0\\\" -k run\""}}});
  root.Write("pushservice\\.env", "PORT=1\n");
  fs::create_directories(root.Native("htdocs\\src\\Scripts"));
  fs::create_directories(root.Native("webdrm"));

  QuickScreen screen;
  testing::RowServices services(hx::os::DefaultServiceRegistry());
  ScopedPanelSystem scope({&services, nullptr, nullptr, nullptr, nullptr, &screen});
  AnswerEveryBox boxes;
  boxes.Register();
  // The message queue is registered beforehand; the web server registers itself.
  OnMessageQueueInstall();
  MyDialog* d = new MyDialog(nullptr, "Harbex Control Panel", 1h);
  SetHandlerRows(&d->Rows());
  RegisterComponentHandlers(*d);
  d->Show();
  ASSERT_TRUE(Pump([&] { return d->IsShownOnScreen(); }, 10s));
  d->Raise();
  wxButton* start = d->StartButton(RowKey::Webserver);
  start->Enable();
  Pump([] { return false; }, 300ms);
  wxUIActionSimulator pointer;
  pointer.MouseMove(start->GetScreenRect().GetPosition() + wxSize(40, 15));
  Pump([] { return false; }, 100ms);
  pointer.MouseClick();
  EXPECT_TRUE(Pump([&] { return services.started.size() >= 4; }, 60s));
  Pump([] { return false; }, 500ms);
  EXPECT_THAT(services.started, ::testing::ElementsAre("hxorchestrator", "hxpushservice",
                                                       "hxdocservice", "hxwebdrm"));
  // No Apache2.4 yet: the web server ran as a plain process in apache\bin.
  auto plain = hx::os::testing::WaitForSleeperRun(httpd);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->working_folder, root.Native("apache\\bin"));
  d->RefreshStatus();
  for (RowKey row : {RowKey::MessageQueue, RowKey::PushService, RowKey::WebDrm, RowKey::DocPreview})
    EXPECT_EQ(d->StatusText(row)->GetLabel().utf8_string(), kRunningService);
  EXPECT_EQ(d->StatusText(RowKey::Webserver)->GetLabel().utf8_string(), kRunning);
  EXPECT_THAT(boxes.texts, ::testing::Contains("Service installed OK."));
  Pump([] { return false; }, 200ms);
  const wxImage shot = Capture(wxRect(d->ClientToScreen(wxPoint(0, 0)), d->GetClientSize()));
  fs::create_directories(HX_PANEL_SCREENSHOTS);
  EXPECT_TRUE(shot.SaveFile(std::string(HX_PANEL_SCREENSHOTS) + "/webserver_start_chain.png",
                            wxBITMAP_TYPE_PNG));

  boxes.Unregister();
  SetHandlerRows(nullptr);
  d->Destroy();
  wxTheApp->Yield(true);
  for (const auto& copy : copies) hx::os::testing::EndSleepers(copy);
  fs::current_path(saved_cwd);
  SetInstallRoot("");
}

}  // namespace
}  // namespace Nelvor::Sync
