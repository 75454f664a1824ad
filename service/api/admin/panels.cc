#include "service/api/admin/panels.h"

#include "service/api/admin/internal.h"

namespace zolvex::api::admin {

namespace {

// Styles, the theme button and the request helper shared by both panels.
constexpr char kCommonStyle[] = R"HTML(<style>
:root { --bg: #fafafa; --fg: #111; --muted: #666; --line: #ccc; --accent: #0b5; --bad: #c22; }
body.dark { --bg: #121212; --fg: #e6e6e6; --muted: #999; --line: #333; --accent: #3d8; --bad: #f66; }
body { background: var(--bg); color: var(--fg); font-family: monospace; margin: 1.5em; }
h1 { font-size: 1.3em; }
table { border-collapse: collapse; width: 100%; margin-top: 1em; }
th, td { border: 1px solid var(--line); padding: 4px 6px; text-align: left; vertical-align: top; }
button { font-family: monospace; cursor: pointer; }
#theme { position: fixed; top: 0.5em; right: 0.5em; }
.muted { color: var(--muted); }
.notice { min-height: 1.4em; margin: 0.6em 0; }
.notice.err { color: var(--bad); }
.state { font-size: 1.2em; font-weight: bold; }
dialog { background: var(--bg); color: var(--fg); }
pre { margin: 0; white-space: pre-wrap; }
</style>
)HTML";

constexpr char kCommonScript[] = R"HTML(<script>
var Admin = (function () {
  var media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  function storedMode() {
    var m = null;
    try { m = window.localStorage.getItem("themeMode"); } catch (e) { m = null; }
    return (m === "light" || m === "dark") ? m : null;
  }
  function applyTheme() {
    var m = storedMode();
    var dark = m === "dark" || (m === null && media !== null && media.matches);
    document.body.classList.toggle("dark", dark);
    document.getElementById("theme").textContent = dark ? "LIGHT" : "DARK";
  }
  function toggleTheme() {
    var dark = document.body.classList.contains("dark");
    try { window.localStorage.setItem("themeMode", dark ? "light" : "dark"); } catch (e) {}
    applyTheme();
  }
  // Resolves with the parsed JSON of a successful reply; rejects with the text to show.
  function request(method, path) {
    // The page's own origin, never its URL: a page opened with credentials in its URL would
    // hand them on, and fetch refuses such URLs.
    return fetch(window.location.origin + path, { method: method, credentials: "same-origin" })
        .then(function (r) {
      return r.text().then(function (text) {
        if (r.status === 401) {
          throw new Error("unauthorized, reload the page and enter the admin credentials");
        }
        var data = null;
        try { data = text === "" ? null : JSON.parse(text); } catch (e) {
          throw new Error(r.status + " " + text);
        }
        if (!r.ok) {
          throw new Error(data && data.error ? data.error : (r.status + " " + text));
        }
        return data;
      });
    });
  }
  function el(tag, text) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  document.addEventListener("DOMContentLoaded", function () {
    applyTheme();
    document.getElementById("theme").addEventListener("click", toggleTheme);
  });
  return { request: request, el: el };
})();
</script>
)HTML";

constexpr char kWorkerBody[] = R"HTML(
<div class="notice" id="notice"></div>
<div>
  <div class="state" id="state">UNKNOWN</div>
  <div class="muted" id="reason"></div>
  <div>Tasks In Stream: <span id="streamSize">-</span></div>
  <div>In Flight: <span id="inFlight">-</span></div>
</div>
<p>
  <button type="button" id="restart">RESTART WORKER</button>
  <button type="button" id="refresh">REFRESH</button>
  <button type="button" id="add">ADD TASK</button>
  <label>rows <input type="number" id="rows" min="1" max="1000" value="100"></label>
</p>
<table>
  <thead><tr><th>Task ID</th><th>Type</th><th>User</th><th>Details</th><th></th></tr></thead>
  <tbody id="tasks"></tbody>
</table>
<p><button type="button" id="more" hidden>LOAD MORE</button></p>
<div class="muted" id="footer"></div>
<dialog id="dialog">
  <form id="addForm" method="dialog">
    <p><label>Task type
      <select id="taskType">
        <option value="cancelQueue">Cancel queue</option>
        <option value="bulkAction">Bulk action</option>
      </select></label></p>
    <p><label>User ID <input type="text" id="taskUser" required></label></p>
    <p id="queueRow"><label>Queue name <input type="text" id="taskQueue"></label></p>
    <p id="modeRow" hidden><label>Mode
      <select id="taskMode"><option>zolvex</option><option>workflow</option></select></label></p>
    <p id="actionRow" hidden><label>Action ID <input type="text" id="taskAction"></label></p>
    <p><button type="submit" value="ok">ADD</button>
       <button type="button" id="cancelAdd">CANCEL</button></p>
  </form>
</dialog>
<script>
(function () {
  var cursor = "";
  var shown = 0;
  var streamSize = 0;
  var polling = null;
  var $ = function (id) { return document.getElementById(id); };
  function notice(text, bad) {
    var n = $("notice");
    n.textContent = text;
    n.className = bad ? "notice err" : "notice";
    window.setTimeout(function () {
      if (n.textContent === text) n.textContent = "";
      loadStatus();
      loadTasks(false);
    }, 3000);
  }
  function setRestarting(on) {
    var b = $("restart");
    b.disabled = on;
    b.textContent = on ? "RESTARTING..." : "RESTART WORKER";
    if (on && polling === null) {
      polling = window.setInterval(loadStatus, 2000);
    } else if (!on && polling !== null) {
      window.clearInterval(polling);
      polling = null;
    }
  }
  function loadStatus() {
    return Admin.request("GET", "/v2/backgroundTasks/status").then(function (s) {
      var state = s.restarting ? "RESTARTING" : s.running ? "RUNNING" :
          s.started ? "QUIT" : "NOT STARTED ON THIS NODE";
      $("state").textContent = state;
      $("reason").textContent = s.stopReason ? "reason: " + s.stopReason : "";
      $("streamSize").textContent = String(s.streamSize);
      $("inFlight").textContent = s.inFlight + " / " + s.taskLimit;
      setRestarting(!!s.restarting);
    }, function (e) {
      $("state").textContent = "UNKNOWN";
      $("reason").textContent = e.message;
      setRestarting(false);
    });
  }
  function details(values) {
    var parts = [];
    Object.keys(values).sort().forEach(function (k) {
      if (k !== "type" && k !== "user_id") parts.push(k + "=" + values[k]);
    });
    return parts.join("  ");
  }
  function addRow(t) {
    var tr = document.createElement("tr");
    tr.appendChild(Admin.el("td", t.id));
    tr.appendChild(Admin.el("td", t.values.type || ""));
    tr.appendChild(Admin.el("td", t.values.user_id || ""));
    tr.appendChild(Admin.el("td", details(t.values)));
    var td = document.createElement("td");
    var del = Admin.el("button", "Delete");
    del.type = "button";
    del.addEventListener("click", function () {
      Admin.request("DELETE", "/v2/backgroundTasks/task?taskId=" + encodeURIComponent(t.id))
          .then(function (r) { notice(r.message, false); }, function (e) { notice(e.message, true); });
    });
    td.appendChild(del);
    tr.appendChild(td);
    $("tasks").appendChild(tr);
  }
  function footer() {
    var f = $("footer");
    if (shown === 0) {
      f.textContent = "No tasks are waiting in the stream.";
    } else {
      f.textContent = shown + " of " + streamSize + " listed";
    }
  }
  function loadTasks(more) {
    var rows = parseInt($("rows").value, 10);
    if (!(rows >= 1 && rows <= 1000)) rows = 100;
    var path = "/v2/backgroundTasks/tasks?count=" + rows +
        "&cursor=" + encodeURIComponent(more ? cursor : "");
    return Admin.request("GET", path).then(function (r) {
      if (!more) {
        $("tasks").textContent = "";
        shown = 0;
      }
      r.tasks.forEach(addRow);
      shown += r.tasks.length;
      streamSize = r.streamSize;
      cursor = r.cursor || "";
      $("more").hidden = cursor === "";
      footer();
    }, function (e) {
      $("footer").textContent = e.message;
    });
  }
  function run(method, path) {
    Admin.request(method, path).then(function (r) { notice(r.message, false); },
                                      function (e) { notice(e.message, true); });
  }
  function taskTypeChanged() {
    var bulk = $("taskType").value === "bulkAction";
    $("queueRow").hidden = bulk;
    $("modeRow").hidden = !bulk;
    $("actionRow").hidden = !bulk;
  }
  document.addEventListener("DOMContentLoaded", function () {
    $("restart").addEventListener("click", function () {
      run("POST", "/v2/backgroundTasks/restart");
    });
    $("refresh").addEventListener("click", function () { loadStatus(); loadTasks(false); });
    $("more").addEventListener("click", function () { loadTasks(true); });
    $("rows").addEventListener("change", function () { loadTasks(false); });
    $("add").addEventListener("click", function () {
      if ($("dialog").showModal) { $("dialog").showModal(); } else { $("dialog").hidden = false; }
    });
    $("cancelAdd").addEventListener("click", function () { $("dialog").close(); });
    $("taskType").addEventListener("change", taskTypeChanged);
    $("addForm").addEventListener("submit", function () {
      var user = encodeURIComponent($("taskUser").value);
      if ($("taskType").value === "bulkAction") {
        run("POST", "/v2/backgroundTasks/bulkAction?userId=" + user + "&mode=" +
            encodeURIComponent($("taskMode").value) + "&actionId=" +
            encodeURIComponent($("taskAction").value));
      } else {
        run("POST", "/v2/backgroundTasks/cancelQueue?userId=" + user + "&queueName=" +
            encodeURIComponent($("taskQueue").value));
      }
    });
    taskTypeChanged();
    loadStatus();
    loadTasks(false);
  });
})();
</script>
)HTML";

constexpr char kBulkBody[] = R"HTML(
<form id="lookup">
  <label>User ID <input type="text" id="userId" required></label>
  <label>Mode <select id="mode"><option>zolvex</option><option>workflow</option></select></label>
  <label>Kind <select id="kind"><option>cancel</option></select></label>
  <button type="submit">LOAD</button>
  <button type="button" id="refresh" disabled>REFRESH</button>
</form>
<div class="notice" id="notice"></div>
<table>
  <thead><tr><th>Action ID</th><th>Deduplication ID</th><th>Created</th><th>Expires</th>
    <th>Filter</th></tr></thead>
  <tbody id="rows"><tr><td colspan="5">Enter a user ID to load active filters.</td></tr></tbody>
</table>
<div class="muted" id="footer"></div>
<script>
(function () {
  var last = null;
  var $ = function (id) { return document.getElementById(id); };
  function distance(ms) {
    var ago = ms < 0;
    var m = Math.floor(Math.abs(ms) / 60000);
    var d = Math.floor(m / 1440);
    var h = Math.floor((m % 1440) / 60);
    var text = "";
    if (d > 0) text += d + "d ";
    if (d > 0 || h > 0) text += h + "h ";
    text += (m % 60) + "m";
    return text + (ago ? " ago" : " remaining");
  }
  function filterText(filter) {
    if (!filter || Object.keys(filter).length === 0) return "(no filter)";
    var lines = [];
    Object.keys(filter).sort().forEach(function (k) {
      (filter[k] || []).forEach(function (v) { lines.push(k + "=" + v); });
    });
    return lines.join("\n");
  }
  function cell(tr, text) {
    var td = document.createElement("td");
    var pre = Admin.el("pre", text);
    td.appendChild(pre);
    tr.appendChild(td);
  }
  function load(q) {
    $("footer").textContent = "Loading...";
    var path = "/v2/activeBulkActions/filters?userId=" + encodeURIComponent(q.userId) +
        "&mode=" + encodeURIComponent(q.mode) + "&kind=" + encodeURIComponent(q.kind);
    Admin.request("GET", path).then(function (r) {
      last = q;
      $("refresh").disabled = false;
      $("notice").textContent = "";
      var body = $("rows");
      body.textContent = "";
      var list = r.activeBulkActions || [];
      if (list.length === 0) {
        var tr = document.createElement("tr");
        var td = Admin.el("td", "No active bulk action filters are stored in this partition.");
        td.colSpan = 5;
        tr.appendChild(td);
        body.appendChild(tr);
      }
      list.forEach(function (a) {
        var tr = document.createElement("tr");
        cell(tr, a.actionId);
        cell(tr, a.deduplicationId);
        cell(tr, new Date(a.createdAt).toISOString());
        cell(tr, new Date(a.expiresAt).toISOString() + "\n" + distance(a.expiresAt - Date.now()));
        cell(tr, filterText(a.filter));
        body.appendChild(tr);
      });
      $("footer").textContent = list.length === 1 ? "1 filter listed" :
          list.length + " filters listed";
    }, function (e) {
      $("notice").textContent = e.message;
      $("notice").className = "notice err";
      $("footer").textContent = "Lookup failed.";
    });
  }
  document.addEventListener("DOMContentLoaded", function () {
    $("lookup").addEventListener("submit", function (ev) {
      ev.preventDefault();
      load({ userId: $("userId").value, mode: $("mode").value, kind: $("kind").value });
    });
    $("refresh").addEventListener("click", function () { if (last !== null) load(last); });
  });
})();
</script>
)HTML";

std::string Panel(const std::string& title, const std::string& region, const char* body) {
  std::string heading = HtmlEscape(title);
  if (!region.empty()) heading += " [" + HtmlEscape(region) + "]";
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" +
                     HtmlEscape(title) + "</title>\n" + kCommonStyle + kCommonScript +
                     "</head>\n<body>\n<button type=\"button\" id=\"theme\">DARK</button>\n<h1>" +
                     heading + "</h1>\n" + body + "</body>\n</html>\n";
  return page;
}

}  // namespace

std::string BackgroundTasksPanel(const std::string& region) {
  return Panel("Zolvex Background Worker", region, kWorkerBody);
}

std::string ActiveBulkActionsPanel(const std::string& region) {
  return Panel("Zolvex Active Bulk Actions", region, kBulkBody);
}

}  // namespace zolvex::api::admin
