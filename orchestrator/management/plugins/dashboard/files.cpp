// The dashboard's files, built into the program.
#include "orchestrator/management/plugins/dashboard/dashboard.h"

namespace hx::orchestrator::management::dashboard {

namespace {

constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>HX Orchestrator Monitoring Dashboard</title>
  <link rel="stylesheet" href="static/css/index.css">
  <link rel="stylesheet" href="static/css/margins.css">
</head>
<body>
  <header class="container">
    <h1>HX Orchestrator Monitoring Dashboard</h1>
    <p class="muted">Real-time worker and server metrics</p>
    <section id="summary" data-view="view/summary" data-every="5000"></section>
  </header>
  <main class="container">
    <h2>Worker Groups</h2>
    <section id="groups" data-view="view/groups" data-every="5000"></section>
  </main>
  <script src="static/js/refresh.js"></script>
</body>
</html>
)HTML";

constexpr std::string_view kIndexCss = R"CSS(:root { --bg: #f6f7f9; --card: #fff; --text: #1d2430; --muted: #6b7380; --line: #e2e5ea; }
* { box-sizing: border-box; }
body { margin: 0; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; background: var(--bg); color: var(--text); }
.container { max-width: 1200px; margin: 0 auto; padding: 1rem 1.5rem; }
.muted { color: var(--muted); }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(180px, 1fr)); gap: 1rem; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 1rem; }
.card h3 { margin: 0 0 .5rem 0; }
.card h4 { margin: 1rem 0 .5rem 0; }
.figure { font-size: 1.6rem; font-weight: 600; }
.icon { display: inline-flex; width: 2rem; height: 2rem; border-radius: 6px; align-items: center; justify-content: center; background: #e8eefc; margin-right: .5rem; }
.row { display: grid; grid-template-columns: 8rem repeat(4, 1fr); gap: .5rem; padding: .25rem 0; border-top: 1px solid var(--line); }
.workers { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: .75rem; }
.status-Starting { color: #1f6feb; } .status-Active { color: #1a7f37; }
.status-Idle { color: #d9822b; } .status-Stopping { color: #6b7380; }
)CSS";

constexpr std::string_view kMarginsCss = R"CSS(.mt-1 { margin-top: .25rem; } .mt-2 { margin-top: .5rem; } .mt-3 { margin-top: 1rem; }
.mb-1 { margin-bottom: .25rem; } .mb-2 { margin-bottom: .5rem; } .mb-3 { margin-bottom: 1rem; }
.text-sm { font-size: .85rem; } .text-lg { font-size: 1.15rem; }
)CSS";

// Replaces each [data-view] element's content with its view, on load and every data-every ms.
constexpr std::string_view kRefreshJs = R"JS((function () {
  function load(el) {
    fetch(el.getAttribute('data-view'), { credentials: 'same-origin' })
      .then(function (r) { return r.ok ? r.text() : Promise.reject(r.status); })
      .then(function (html) { el.innerHTML = html; })
      .catch(function () {});
  }
  document.querySelectorAll('[data-view]').forEach(function (el) {
    load(el);
    setInterval(function () { load(el); }, parseInt(el.getAttribute('data-every') || '5000', 10));
  });
})();
)JS";

}  // namespace

const std::map<std::string, StaticFile>& Files() {
  static const std::map<std::string, StaticFile> files{
      {"index.html", {"text/html; charset=utf-8", kIndex}},
      {"static/css/index.css", {"text/css; charset=utf-8", kIndexCss}},
      {"static/css/margins.css", {"text/css; charset=utf-8", kMarginsCss}},
      {"static/js/refresh.js", {"text/javascript; charset=utf-8", kRefreshJs}},
  };
  return files;
}

}  // namespace hx::orchestrator::management::dashboard
