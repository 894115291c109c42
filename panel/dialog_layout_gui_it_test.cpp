// The main dialog's layout on a real display (Xvfb of scripts/servers.sh; under wine, the
// display of the wine session): every row control can be scrolled fully into view.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/scrolwin.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/install_root.h"
#include "os/testing/temp_dir.h"
#include "panel/my_dialog.h"
#include "panel/testing/gui_toolkit.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Describe(const wxRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

class DialogLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(display, "HX_TEST_DISPLAY");
    ASSERT_TRUE(testing::StartToolkitOnce(display));
    saved_cwd_ = fs::current_path();
    fs::current_path(root_.path());
    SetInstallRoot(root_.path());
  }
  void TearDown() override {
    if (dialog_ != nullptr) dialog_->Destroy();
    if (wxTheApp != nullptr) wxTheApp->Yield(true);
    if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
  }

  hx::os::testing::TempDir root_{"hx-panel-layout"};
  fs::path saved_cwd_;
  MyDialog* dialog_ = nullptr;
};

// The rows are taller than the 600 x 600 client area and, with some fonts, wider: each row's
// controls, the Config links at the right end above all, lie inside the panel's scrollable area,
// links with the width their text needs, and come fully into view when the panel is scrolled to
// them.
TEST_F(DialogLayoutTest, EveryRowControlCanBeScrolledIntoView) {
  dialog_ = new MyDialog(nullptr, "Harbex Control Panel", 1h);
  dialog_->Show();
  ASSERT_TRUE(testing::YieldUntil([&] { return dialog_->IsShownOnScreen(); }, 10s));
  auto* panel = dynamic_cast<wxScrolledWindow*>(dialog_->StatusText(RowKey::Webserver)->GetParent());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(dialog_->GetClientSize(), wxSize(600, 600));

  struct Control {
    std::string name;
    int id;
  };
  std::vector<Control> controls;
  int config_links = 0;
  for (const ComponentRow& row : ComponentRows()) {
    const std::string key(row.key_name);
    controls.push_back({key + " Start", row.start_id});
    controls.push_back({key + " Stop", row.stop_id});
    for (const RowLink& link : {row.first_link, row.second_link}) {
      if (link.text.empty()) continue;
      controls.push_back({key + " " + std::string(link.text), link.id});
      if (link.text == "Config") ++config_links;
    }
  }
  ASSERT_EQ(config_links, 10);

  int unit_x = 0, unit_y = 0;
  panel->GetScrollPixelsPerUnit(&unit_x, &unit_y);
  const wxRect scrollable(wxPoint(0, 0), panel->GetVirtualSize());
  for (const Control& c : controls) {
    wxWindow* control = dialog_->FindWindow(c.id);
    ASSERT_NE(control, nullptr) << c.name;
    // Where the control lies in the panel's whole (unscrolled) area.
    panel->Scroll(0, 0);
    wxTheApp->Yield(true);
    const wxRect at(panel->CalcUnscrolledPosition(panel->ScreenToClient(control->GetScreenPosition())),
                    control->GetSize());
    EXPECT_TRUE(scrollable.Contains(at))
        << c.name << " at " << Describe(at) << " outside the scrollable " << Describe(scrollable);
    // A link is not squeezed below what its text needs (the buttons have their fixed 80 x 30).
    if (dynamic_cast<wxHyperlinkCtrl*>(control) != nullptr) {
      EXPECT_GE(control->GetSize().GetWidth(), control->GetBestSize().GetWidth())
          << c.name << " at " << Describe(at) << " needs " << control->GetBestSize().GetWidth();
    }
    // Scrolled so that its far corner is at the far corner of the view, as far as the panel
    // scrolls: the whole control is then in view.
    const wxSize view = panel->GetClientSize();
    const int right = std::max(0, at.GetRight() + 1 - view.GetWidth());
    const int bottom = std::max(0, at.GetBottom() + 1 - view.GetHeight());
    panel->Scroll(unit_x > 0 ? (right + unit_x - 1) / unit_x : 0,
                  unit_y > 0 ? (bottom + unit_y - 1) / unit_y : 0);
    wxTheApp->Yield(true);
    const wxRect shown(panel->ScreenToClient(control->GetScreenPosition()), control->GetSize());
    EXPECT_TRUE(wxRect(wxPoint(0, 0), view).Contains(shown))
        << c.name << " shown at " << Describe(shown) << " in a view of "
        << Describe(wxRect(wxPoint(0, 0), view)) << " (panel area " << Describe(scrollable)
        << ")";
  }
}

}  // namespace
}  // namespace Nelvor::Sync
