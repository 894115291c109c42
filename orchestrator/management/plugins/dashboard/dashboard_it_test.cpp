// The dashboard page as a browser renders it: headless Chromium loads /dashboard/ from a
// management server over a report with three groups, runs the page's scripts, and the rendered
// document and a screenshot must show the groups.
//
// The screenshot goes to $HX_DASHBOARD_SCREENSHOT when set (to look at it), else to a temporary
// file that is removed afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "orchestrator/management/plugins/dashboard/dashboard.h"
#include "pkg/testenv/testenv.h"

namespace hx::orchestrator::management::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::optional<std::string> FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width, height and the number of distinct colours of a PNG file (0 colours when unreadable).
struct PngFigures {
  unsigned width = 0, height = 0;
  std::size_t colours = 0;
};
PngFigures ReadPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
    colours.insert(std::uint32_t{pixels[i]} << 24 | std::uint32_t{pixels[i + 1]} << 16 |
                   std::uint32_t{pixels[i + 2]} << 8 | pixels[i + 3]);
  return {image.width, image.height, colours.size()};
}

class DashboardBrowserIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = FindOnPath("chromium");
    if (!found) {
      if (testenv::InCi()) FAIL() << "chromium is not installed (Debian package chromium)";
      GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    chromium_ = *found;
    dir_ = fs::temp_directory_path() / testenv::UniqueName("hx-dashboard-it");
    fs::create_directories(dir_);

    report_ = std::make_shared<report::DefaultReport>(30min, 1s);
    Worker("orders:0", "Orders", "Active", 7, 1);
    Worker("orders:1", "Orders", "Idle", 3, 0);
    Worker("mail:0", "Mail-Out", "Starting", 0, 0);
    Worker("thumbs:0", "thumbnails", "Failed", 2, 2);
    auto w = NewWeb({WithHost("127.0.0.1:0"), WithPlugin(std::make_shared<Dashboard>(report_))});
    ASSERT_TRUE(w.has_value());
    web_ = std::move(*w);
    serving_ = std::thread([this] { (void)web_->Serve(); });
    for (int i = 0; i < 5000 && web_->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(web_->Port(), 0);
  }
  void TearDown() override {
    if (web_) {
      web_->Stop();
      serving_.join();
    }
    run_.request_stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Worker(const std::string& id, const std::string& group, const std::string& status,
              int messages, int errors) {
    auto made = report_->WithNewWorker(run_.get_token(), id, group, "consumer-group");
    ASSERT_TRUE(made.has_value());
    auto w = std::static_pointer_cast<report::worker::Consumer>(*made);
    w->SetStatus(status);
    for (int i = 0; i < messages; ++i) w->Messages.Add();
    for (int i = 0; i < errors; ++i) w->Errors.Add();
    workers_.push_back(w);
  }

  // Runs headless Chromium on the page with `args`; its output goes to `out`.
  int Chromium(const std::string& args, const fs::path& out) {
    const std::string url = "http://127.0.0.1:" + std::to_string(web_->Port()) + "/dashboard/";
    const std::string cmd = "timeout 60 '" + chromium_ +
                            "' --headless=new --no-sandbox --disable-gpu --no-first-run "
                            "--disable-dev-shm-usage --user-data-dir='" +
                            (dir_ / "profile").string() + "' --virtual-time-budget=5000 " + args +
                            " '" + url + "' >'" + out.string() + "' 2>'" +
                            (dir_ / "chromium.log").string() + "'";
    return std::system(cmd.c_str());
  }

  std::string chromium_;
  fs::path dir_;
  std::stop_source run_;
  std::shared_ptr<report::DefaultReport> report_;
  std::vector<std::shared_ptr<report::worker::Consumer>> workers_;
  std::unique_ptr<Web> web_;
  std::thread serving_;
};

TEST_F(DashboardBrowserIT, PageRendersTheGroupsAndTheirFigures) {
  ASSERT_EQ(Chromium("--dump-dom", dir_ / "dom.html"), 0) << ReadFile(dir_ / "chromium.log");
  const std::string dom = ReadFile(dir_ / "dom.html");
  EXPECT_THAT(dom, HasSubstr("HX Orchestrator Monitoring Dashboard"));
  EXPECT_THAT(dom, HasSubstr("Worker Groups"));
  // The summary view, filled in by the page's script.
  EXPECT_THAT(dom, HasSubstr(R"(data-total="Workers">4<)"));
  EXPECT_THAT(dom, HasSubstr(R"(data-total="Groups">3<)"));
  EXPECT_THAT(dom, HasSubstr(R"(data-total="Errors">3<)"));
  // The groups view: one card per group, in identifier order, names in lower case.
  const auto mail = dom.find("<h3>mail-out</h3>"), orders = dom.find("<h3>orders</h3>"),
             thumbs = dom.find("<h3>thumbnails</h3>");
  ASSERT_NE(mail, std::string::npos) << dom;
  ASSERT_NE(orders, std::string::npos);
  ASSERT_NE(thumbs, std::string::npos);
  EXPECT_LT(mail, orders);
  EXPECT_LT(orders, thumbs);
  EXPECT_THAT(dom, HasSubstr("2 workers"));
  EXPECT_THAT(dom, HasSubstr("10 messages"));
  EXPECT_THAT(dom, HasSubstr(R"(<span class="status-Active">Active</span>)"));
  EXPECT_THAT(dom, HasSubstr("<span>Failed</span>"));
  EXPECT_THAT(dom, HasSubstr("Individual Workers"));

  const char* keep = std::getenv("HX_DASHBOARD_SCREENSHOT");
  const fs::path shot = keep && *keep ? fs::path(keep) : dir_ / "dashboard.png";
  ASSERT_EQ(Chromium("--screenshot='" + shot.string() + "' --window-size=1280,800",
                     dir_ / "screenshot.out"),
            0)
      << ReadFile(dir_ / "chromium.log");
  ASSERT_TRUE(fs::exists(shot));
  const PngFigures png = ReadPng(shot);
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 800u);
  // A page with text, cards and coloured statuses has many colours; a blank one has one.
  EXPECT_GT(png.colours, 20u);
}

}  // namespace
}  // namespace hx::orchestrator::management::dashboard
