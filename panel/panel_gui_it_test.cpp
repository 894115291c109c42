// The main dialog on a real X display (Xvfb of scripts/servers.sh), and the built hxpanel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/testing.h>
#include <wx/uiaction.h>

#include <algorithm>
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

// Xlib last: its macros clash with names of the other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef Status
#undef None
#undef True
#undef False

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

// What the display shows in `area` (screen coordinates), read from the X server, so that other
// processes' windows are in the picture too.
wxImage Capture(const wxRect& area) {
  wxImage image(area.GetWidth(), area.GetHeight());
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return image;
  XImage* shot = XGetImage(x, DefaultRootWindow(x), area.GetX(), area.GetY(), area.GetWidth(),
                           area.GetHeight(), AllPlanes, ZPixmap);
  if (shot != nullptr) {
    for (int py = 0; py < area.GetHeight(); ++py) {
      for (int px = 0; px < area.GetWidth(); ++px) {
        const unsigned long pixel = XGetPixel(shot, px, py);
        image.SetRGB(px, py, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
      }
    }
    XDestroyImage(shot);
  }
  XCloseDisplay(x);
  return image;
}

// The number of pixels in which two pictures of one size differ, from line `from_y` down.
long Differences(const wxImage& a, const wxImage& b, int from_y = 0) {
  long count = 0;
  const unsigned char* p = a.GetData();
  const unsigned char* q = b.GetData();
  for (long i = static_cast<long>(a.GetWidth()) * from_y;
       i < static_cast<long>(a.GetWidth()) * a.GetHeight(); ++i)
    if (p[3 * i] != q[3 * i] || p[3 * i + 1] != q[3 * i + 1] || p[3 * i + 2] != q[3 * i + 2])
      ++count;
  return count;
}

// The box around the pixels that differ, as "x0,y0-x1,y1".
std::string DifferingBox(const wxImage& a, const wxImage& b, int from_y) {
  int x0 = a.GetWidth(), y0 = a.GetHeight(), x1 = -1, y1 = -1;
  for (int y = from_y; y < a.GetHeight(); ++y)
    for (int x = 0; x < a.GetWidth(); ++x)
      if (a.GetRed(x, y) != b.GetRed(x, y) || a.GetGreen(x, y) != b.GetGreen(x, y) ||
          a.GetBlue(x, y) != b.GetBlue(x, y)) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  return std::to_string(x0) + "," + std::to_string(y0) + "-" + std::to_string(x1) + "," +
         std::to_string(y1);
}

wxRect ClientArea(wxWindow* window) {
  return wxRect(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
}

void SaveScreenshot(const wxImage& image, const std::string& name) {
  fs::create_directories(HX_PANEL_SCREENSHOTS);
  EXPECT_TRUE(image.SaveFile(std::string(HX_PANEL_SCREENSHOTS) + "/" + name, wxBITMAP_TYPE_PNG));
}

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
  // hxetcd registered and running (a sleeper), hxntfs registered and stopped.
  void RegisterServices() {
    const std::string app = hx::os::testing::PlaceSleeper(root_.Native("etcd"), "etcd.exe");
    auto& services = hx::os::DefaultServiceRegistry();
    ASSERT_TRUE(services.Create(
        {.name = "hxetcd", .display_name = "etcd", .command_line = "\"" + app + "\""}));
    ASSERT_TRUE(services.Create(
        {.name = "hxntfs", .display_name = "Harbex Helper", .command_line = "\"" + app + "\""}));
    ASSERT_TRUE(services.Start("hxetcd"));
    ASSERT_TRUE(hx::os::testing::WaitForSleeperRun(app));
  }
  // A status pass that ends after the next tick fell due leaves that tick due at once, and a
  // yield, which runs until nothing is due, then never returns. A test that wants ticks soon
  // asks for `at_least` and gets five passes' time where a pass takes longer (a sanitizer
  // build's pass takes seconds).
  static std::chrono::milliseconds TickInterval(std::chrono::milliseconds at_least) {
    MyDialog probe(nullptr, "Harbex Control Panel", 1h);
    const auto start = std::chrono::steady_clock::now();
    probe.RefreshStatus();
    const auto pass = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::max(at_least, 5 * pass);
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
  // Fourteen rows do not fit: the panel scrolls vertically, and horizontally where the rows are
  // wider than the area (dialog_layout_gui_it_test.cpp).
  wxWindow* panel = d->StatusText(RowKey::Webserver)->GetParent();
  EXPECT_GT(panel->GetVirtualSize().GetHeight(), 600);
  int x_step = -1, y_step = -1;
  static_cast<wxScrolledWindow*>(panel)->GetScrollPixelsPerUnit(&x_step, &y_step);
  EXPECT_EQ(x_step, 10);
  EXPECT_EQ(y_step, 10);

  // Keep a picture of the dialog.
  d->Raise();
  wxTheApp->Yield(true);
  RunUntil([] { return false; }, 300ms);
  const wxImage image = Capture(ClientArea(d));
  std::set<unsigned long> colours;
  for (int y = 0; y < image.GetHeight(); y += 3)
    for (int x = 0; x < image.GetWidth(); x += 3)
      colours.insert((unsigned long)image.GetRed(x, y) << 16 | image.GetGreen(x, y) << 8 |
                     image.GetBlue(x, y));
  EXPECT_GT(colours.size(), 4u) << "the picture is blank";
  SaveScreenshot(image, "main_dialog.png");
}

TEST_F(PanelGuiTest, FirstPassShowsTheServicesTheTestRegistered) {
  auto& services = hx::os::DefaultServiceRegistry();
  ASSERT_NO_FATAL_FAILURE(RegisterServices());
  const auto interval = TickInterval(50ms);
  MyDialog* d = Open(interval);
  ASSERT_TRUE(
      RunUntil([&] { return Text(d->StatusText(RowKey::Etcd)) != "Waiting..............."; },
               std::max<std::chrono::milliseconds>(10s, 3 * interval)));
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

// A status tick that falls due while a handler works runs at the handler's safe yield and
// overwrites what the handler wrote.
TEST_F(PanelGuiTest, AStatusPassRunsAtASafeYieldInsideAHandler) {
  const auto interval = TickInterval(100ms);
  MyDialog* d = Open(interval);
  ASSERT_TRUE(RunUntil([&] { return Text(d->StatusText(RowKey::Etcd)) == "Not Found"; },
                       std::max<std::chrono::milliseconds>(10s, 3 * interval)));
  std::string before_yield, after_yield;
  d->SetRoutine("OnEtcdStart", [&] {
    d->StatusText(RowKey::Etcd)->SetLabel("Waiting....");
    before_yield = Text(d->StatusText(RowKey::Etcd));
    std::this_thread::sleep_for(interval * 3 / 2);  // the handler works; a tick falls due
    PanelSystem().screen->SafeYield();
    after_yield = Text(d->StatusText(RowKey::Etcd));
  });
  wxCommandEvent click(wxEVT_BUTTON, RowOf(RowKey::Etcd).start_id);
  d->ProcessWindowEvent(click);
  EXPECT_EQ(before_yield, "Waiting....");
  EXPECT_EQ(after_yield, "Not Found");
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
  ASSERT_TRUE(services.Create({.name = "hxntfs",
                               .display_name = "Harbex Helper",
                               .command_line = "\"" + root_.Native("missing.exe") + "\""}));
  std::string caption, message;
  bool started = true;
  wxTEST_DIALOG(started = StartServiceBusy("hxntfs"), ExpectErrorBox(&caption, &message));
  EXPECT_FALSE(started);
  EXPECT_EQ(caption, "Error");
  EXPECT_EQ(message, "System exception: cannot start service: hxntfs");
}

// The built program in a fixture install root, started from another folder: its banner, its
// window, and the first status pass over services that run as real processes. The window is
// compared with this process's own dialog after a pass over the same services: the same rows,
// texts and button states give the same picture.
TEST_F(PanelGuiTest, TheProgramShowsItsRowsFilledByTheFirstPass) {
  auto& services = hx::os::DefaultServiceRegistry();
  ASSERT_NO_FATAL_FAILURE(RegisterServices());

  MyDialog* own = Open();
  own->RefreshStatus();
  ASSERT_EQ(Text(own->StatusText(RowKey::Etcd)), "Running SVC");
  RunUntil([] { return false; }, 300ms);
  const wxRect area = ClientArea(own);
  const wxImage expected = Capture(area);
  // The web server's and the database's rows show processes of any test that runs httpd.exe or
  // mongod.exe meanwhile: the pictures are compared from the CronTask row down.
  const int from_y = own->StatusText(RowKey::CronTask)->GetScreenPosition().y - area.GetY() - 8;
  ASSERT_GT(from_y, 0);
  own->Hide();
  own->Destroy();
  dialog_ = nullptr;
  RunUntil([] { return false; }, 200ms);

  const std::string program = root_.Native("hxpanel");
  fs::copy_file(HX_PANEL_PROGRAM, program);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir("/") != 0) ::_exit(126);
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
  const std::string display = std::getenv("DISPLAY");
  const bool window = RunUntil(
      [&] {
        return std::system(("xwininfo -display " + display +
                            " -name 'Harbex Control Panel' >/dev/null 2>&1")
                               .c_str()) == 0;
      },
      20s);
  // The window first shows its rows waiting (the display may still hold the picture of this
  // process's dialog until then); the first pass comes 7 s after the window.
  const bool waiting =
      RunUntil([&] { return Differences(Capture(area), expected, from_y) > 0; }, 20s);
  wxImage shown;
  long left = -1;
  // A row whose pass has not come shows other texts and button states: hundreds of pixels. A
  // few dozen can differ between two windows with the same rows: the edge of the one enabled
  // button (etcd's Stop) is drawn with or without its focus or hover mark.
  constexpr long kFocusMarkPixels = 64;
  const bool filled = RunUntil(
      [&] {
        shown = Capture(area);
        left = Differences(shown, expected, from_y);
        return left <= kFocusMarkPixels;
      },
      20s);
  int status = 0;
  const bool still_running = ::waitpid(pid, &status, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(services.Stop("hxetcd"));

  ASSERT_TRUE(banner);
  EXPECT_THAT(log_lines()[0], ::testing::EndsWith("I: ***********HXPANEL LOG STARTUP **********"));
  EXPECT_TRUE(window);
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(waiting) << "the window never showed its rows waiting";
  EXPECT_TRUE(filled) << left << " pixels differ from the dialog after a pass, in "
                      << DifferingBox(shown, expected, from_y);
  SaveScreenshot(shown, "hxpanel_first_pass.png");
}

}  // namespace
}  // namespace Nelvor::Sync
