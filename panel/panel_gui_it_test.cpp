// The main dialog on a real X display (Xvfb of scripts/servers.sh), and the built hxpanel.
#include <sys/wait.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcscreen.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/scrolwin.h>
#include <wx/uiaction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "os/service_registry.h"
#include "os/testing/sleeper.h"
#include "panel/install_root.h"
#include "panel/my_dialog.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/toolkit.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The toolkit runs once per process, on the display of HX_TEST_DISPLAY.
bool StartToolkit(const std::string& display) {
  static bool started = [&] {
    ::setenv("DISPLAY", display.c_str(), 1);
    wxApp::SetInstance(new wxApp);
    static int argc = 1;
    static char name[] = "hx_panel_it_test";
    static char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) return false;
    wxInitAllImageHandlers();
    return true;
  }();
  return started;
}

// Lets the GUI run until `done` holds, at most `limit`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Text(wxWindow* w) { return w->GetLabel().utf8_string(); }

class PanelGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(display, "HX_TEST_DISPLAY");
    ASSERT_TRUE(StartToolkit(display));
    root_.Write("htdocs\\public\\manifest.xml", "<m><Version>23.1.0</Version></m>");
    root_.Write("version.txt", "2.4");
    root_.Write("apache\\conf\\httpd.conf", "Listen 8080\n");
    root_.Write("apache\\conf\\extra\\httpd-ssl.conf", "Listen 443\n");
    saved_cwd_ = fs::current_path();
    fs::current_path(root_.Root());
    SetInstallRoot(root_.Root());
  }
  void TearDown() override {
    if (dialog_ != nullptr) dialog_->Destroy();
    if (wxTheApp != nullptr) wxTheApp->Yield(true);
    if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
  }
  MyDialog* Open(std::chrono::milliseconds interval = 1h) {
    dialog_ = new MyDialog(nullptr, "Harbex Control Panel", interval);
    dialog_->Show();
    RunUntil([&] { return dialog_->IsShownOnScreen(); });
    return dialog_;
  }

  testing::FixtureRoot root_;
  fs::path saved_cwd_;
  MyDialog* dialog_ = nullptr;
};

TEST_F(PanelGuiTest, DialogShowsItsRowsWaitingWithButtonsDisabled) {
  MyDialog* d = Open();
  EXPECT_EQ(Text(d->VersionLabel()), "v: 23.1.0, Base Components: 2.4");
  EXPECT_EQ(Text(d->PortsLabel()), "Webserver Ports: 8080,443   Database Port: 27017");
  EXPECT_EQ(d->GetClientSize(), wxSize(600, 600));
  EXPECT_EQ(d->GetInstallCheckUrl(), "http://127.0.0.1:8080/install/");
  EXPECT_EQ(d->GetAdminPortalUrl(), "http://127.0.0.1:8080/ui/admin/index.html");
  EXPECT_FALSE(d->HasFlag(wxRESIZE_BORDER));
  EXPECT_FALSE(d->HasFlag(wxMAXIMIZE_BOX));
  int disabled = 0;
  for (const auto& row : ComponentRows()) {
    EXPECT_EQ(Text(d->StatusText(row.key)), "Waiting...............") << row.key_name;
    for (wxButton* b : {d->StartButton(row.key), d->StopButton(row.key)}) {
      EXPECT_EQ(b->GetSize(), wxSize(80, 30));
      if (!b->IsEnabled()) ++disabled;
    }
    EXPECT_EQ(d->StartButton(row.key)->GetId(), row.start_id);
    EXPECT_EQ(Text(d->StartButton(row.key)), "Start");
    EXPECT_EQ(Text(d->StopButton(row.key)), "Stop");
    // The label stands in the row's first cell.
    bool labelled = false;
    for (wxWindow* child : d->StatusText(row.key)->GetParent()->GetChildren())
      labelled = labelled || Text(child) == std::string(row.label);
    EXPECT_TRUE(labelled) << row.label;
  }
  EXPECT_EQ(disabled, 28);
  // Fourteen rows do not fit: the panel scrolls vertically.
  wxWindow* panel = d->StatusText(RowKey::Webserver)->GetParent();
  EXPECT_GT(panel->GetVirtualSize().GetHeight(), 600);
  int x_step = -1, y_step = -1;
  static_cast<wxScrolledWindow*>(panel)->GetScrollPixelsPerUnit(&x_step, &y_step);
  EXPECT_EQ(x_step, 0);
  EXPECT_EQ(y_step, 10);

  // Keep a picture of the dialog.
  d->Raise();
  wxTheApp->Yield(true);
  RunUntil([] { return false; }, 300ms);
  const wxRect area = d->GetScreenRect();
  wxScreenDC screen;
  wxBitmap picture(area.GetWidth(), area.GetHeight());
  {
    wxMemoryDC memory(picture);
    memory.Blit(0, 0, area.GetWidth(), area.GetHeight(), &screen, area.GetX(), area.GetY());
  }
  const wxImage image = picture.ConvertToImage();
  std::set<unsigned long> colours;
  for (int y = 0; y < image.GetHeight(); y += 3)
    for (int x = 0; x < image.GetWidth(); x += 3)
      colours.insert((unsigned long)image.GetRed(x, y) << 16 | image.GetGreen(x, y) << 8 |
                     image.GetBlue(x, y));
  EXPECT_GT(colours.size(), 4u) << "the picture is blank";
  fs::create_directories(HX_PANEL_SCREENSHOTS);
  EXPECT_TRUE(image.SaveFile(HX_PANEL_SCREENSHOTS "/main_dialog.png", wxBITMAP_TYPE_PNG));
}

TEST_F(PanelGuiTest, FirstPassShowsTheServicesTheTestRegistered) {
  const std::string app = hx::os::testing::PlaceSleeper(root_.Native("etcd"), "etcd.exe");
  auto& services = hx::os::DefaultServiceRegistry();
  ASSERT_TRUE(services.Create({.name = "hxetcd", .display_name = "etcd",
                               .command_line = "\"" + app + "\""}));
  ASSERT_TRUE(services.Create({.name = "hxntfs", .display_name = "Harbex Helper",
                               .command_line = "\"" + app + "\""}));
  ASSERT_TRUE(services.Start("hxetcd"));
  ASSERT_TRUE(hx::os::testing::WaitForSleeperRun(app));
  MyDialog* d = Open(50ms);
  ASSERT_TRUE(RunUntil([&] { return Text(d->StatusText(RowKey::Etcd)) != "Waiting..............."; }));
  EXPECT_EQ(Text(d->StatusText(RowKey::Etcd)), "Running SVC");
  EXPECT_FALSE(d->StartButton(RowKey::Etcd)->IsEnabled());
  EXPECT_TRUE(d->StopButton(RowKey::Etcd)->IsEnabled());
  EXPECT_EQ(Text(d->StatusText(RowKey::NtfsHelper)), "Not Running");
  EXPECT_TRUE(d->StartButton(RowKey::NtfsHelper)->IsEnabled());
  EXPECT_FALSE(d->StopButton(RowKey::NtfsHelper)->IsEnabled());
  EXPECT_EQ(Text(d->StatusText(RowKey::CronTask)), "Not Found");
  EXPECT_EQ(Text(d->StatusText(RowKey::MessageQueue)), "Not Found");
  EXPECT_FALSE(d->StartButton(RowKey::MessageQueue)->IsEnabled());
  ASSERT_TRUE(services.Stop("hxetcd"));
}

TEST_F(PanelGuiTest, EveryControlReachesTheHandlerItsIdNames) {
  MyDialog* d = Open();
  std::vector<std::string> reached;
  std::vector<std::pair<int, std::string>> controls;
  for (const auto& row : ComponentRows()) {
    const std::string key(row.key_name);
    controls.push_back({row.start_id, "On" + key + "Start"});
    controls.push_back({row.stop_id, "On" + key + "Stop"});
    for (const RowLink& l : {row.first_link, row.second_link}) {
      if (l.text.empty()) continue;
      controls.push_back({l.id, "On" + key + (l.text == "Config" ? "Config" : "Install")});
    }
  }
  controls.push_back({kApplicationFolderId, "OnApplicationFolder"});
  controls.push_back({kResetAdminPasswordId, "OnResetAdminPassword"});
  controls.push_back({kCreateSslCsrId, "OnCreateSslCsr"});
  controls.push_back({kInstallSslCertId, "OnInstallSslCert"});
  ASSERT_EQ(controls.size(), 56u);
  for (const auto& [id, name] : controls)
    d->SetRoutine(name, [&reached, name = name] { reached.push_back(name); });
  // A routine that throws is caught at its handler.
  d->SetRoutine("OnEtcdStop", [&] {
    reached.push_back("OnEtcdStop");
    throw std::runtime_error("broken");
  });
  std::vector<std::string> expected;
  for (const auto& [id, name] : controls) {
    wxWindow* control = d->FindWindow(id);
    ASSERT_NE(control, nullptr) << name;
    if (auto* button = dynamic_cast<wxButton*>(control)) {
      wxCommandEvent click(wxEVT_BUTTON, id);
      click.SetEventObject(button);
      wxPostEvent(button, click);
    } else {
      auto* link = dynamic_cast<wxHyperlinkCtrl*>(control);
      ASSERT_NE(link, nullptr) << name;
      wxHyperlinkEvent event(link, id, link->GetURL());
      wxPostEvent(link, event);
    }
    expected.push_back(name);
  }
  ASSERT_TRUE(RunUntil([&] { return reached.size() >= expected.size(); }));
  EXPECT_EQ(reached, expected);
}

TEST_F(PanelGuiTest, ClickingAStartButtonWithThePointer) {
  MyDialog* d = Open();
  int clicks = 0;
  d->SetRoutine("OnDatabaseStart", [&] { ++clicks; });
  wxButton* start = d->StartButton(RowKey::Database);
  start->Enable();
  d->Raise();
  RunUntil([] { return false; }, 200ms);
  wxUIActionSimulator pointer;
  const wxPoint centre = start->GetScreenRect().GetPosition() + wxSize(40, 15);
  pointer.MouseMove(centre);
  RunUntil([] { return false; }, 100ms);
  pointer.MouseClick();
  EXPECT_TRUE(RunUntil([&] { return clicks == 1; }, 5s));
}

// The "Error" box of a refused start is a real message box, answered here.
class ExpectErrorBox : public wxExpectModalBase<wxMessageDialog, ExpectErrorBox> {
 public:
  ExpectErrorBox(std::string* caption, std::string* message)
      : caption_(caption), message_(message) {}

 protected:
  int OnInvoked(wxMessageDialog* box) const override {
    *caption_ = box->GetTitle().utf8_string();
    *message_ = box->GetMessage().utf8_string();
    return wxID_OK;
  }
  wxString GetDefaultDescription() const override { return "the Error box"; }

 private:
  std::string* caption_;
  std::string* message_;
};

TEST_F(PanelGuiTest, ARefusedStartShowsTheErrorBox) {
  auto& services = hx::os::DefaultServiceRegistry();
  ASSERT_TRUE(services.Create({.name = "hxntfs", .display_name = "Harbex Helper",
                               .command_line = "\"" + root_.Native("missing.exe") + "\""}));
  std::string caption, message;
  bool started = true;
  wxTEST_DIALOG(started = StartServiceBusy("hxntfs"), ExpectErrorBox(&caption, &message));
  EXPECT_FALSE(started);
  EXPECT_EQ(caption, "Error");
  EXPECT_EQ(message, "System exception: cannot start service: hxntfs");
}

// The built program in a fixture install root: banner, window, and its own working folder.
TEST_F(PanelGuiTest, TheProgramStartsInItsInstallRoot) {
  const std::string program = root_.Native("hxpanel");
  fs::copy_file(HX_PANEL_PROGRAM, program);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir("/");
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string log = root_.Native("hxpanel.log");
  auto log_lines = [&] {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const bool banner = RunUntil([&] { return log_lines().size() >= 7; }, 20s);
  bool window = false;
  const std::string display = std::getenv("DISPLAY");
  window = RunUntil(
      [&] {
        return std::system(("xwininfo -display " + display +
                            " -name 'Harbex Control Panel' >/dev/null 2>&1")
                               .c_str()) == 0;
      },
      20s);
  int status = 0;
  const bool still_running = ::waitpid(pid, &status, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(banner);
  EXPECT_THAT(log_lines()[0], ::testing::EndsWith("I: ***********HXPANEL LOG STARTUP **********"));
  EXPECT_TRUE(window);
  EXPECT_TRUE(still_running);
}

}  // namespace
}  // namespace Nelvor::Sync
