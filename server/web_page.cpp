/*
 * Holds the browser page of the server as text compiled into the program, and computes its icon,
 * so no files are needed on disk. The four functions at the end hand out the markup, script, style
 * and icon, each made on its first call and kept from then on. In the browser the script fills the
 * empty tables of the markup: once a second it asks for the server's status, the batches and the
 * workers changed since the last revision, and redraws. Menu choices go back as POST requests with
 * a method name and parameters.
 */
#include "server/web_page.h"

#include <cstdint>

namespace network {

namespace {

// The element ids are the contract with the script and the style, so renaming one means changing
// it there too. Both table heads are empty here because the script writes the column titles on
// load. The script is fetched in the head and runs before the body exists, which is why it touches
// elements only from the load event on. The links are relative: style, icon and script must be
// served beside the page itself.
const char kHtml[] = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Tavisol Network Server</title>
<link rel="stylesheet" href="main.css">
<link rel="icon" href="favicon.ico">
<script src="main.js"></script>
</head>
<body>
<h1>Tavisol Network Server</h1>
<h2>Batches</h2>
<label><input type="checkbox" id="showCompleted"> Show completed batches</label>
<label><input type="checkbox" id="showFullPaths"> Show full project paths</label>
<table id="batches"><thead><tr></tr></thead><tbody></tbody></table>
<h2>Workers</h2>
<label><input type="checkbox" id="showOffline"> Show offline workers</label>
<table id="workers"><thead><tr></tr></thead><tbody></tbody></table>
<div class="log" id="serverLog"></div>
<div id="status"></div>
<div class="popup" id="batchDetails"><div id="batchPath"></div><div id="batchTasks"></div>
<pre id="taskParams"></pre><div class="log" id="taskLog"></div><button id="batchClose">Close</button></div>
<div class="popup" id="workerDetails"><div id="workerHost"></div><div class="log" id="workerLog"></div>
<button id="workerClose">Close</button></div>
<ul class="menu" id="batchMenu"></ul>
<ul class="menu" id="workerMenu"></ul>
</body>
</html>
)HTML";

// The keys read here are the ones written for `current` clients, so renaming one in the records
// breaks a column. A failed request leaves its revision alone, and the next poll asks again from
// the same point. Opening details sets revisions.detail to 0 and clears the boxes, so the log is
// loaded from its start; a reply for a popup closed or changed meanwhile is dropped by comparing
// `detail`. Memory usage is a percentage: 25 of 16 GB shows 4.0/16.0. duration(90061) takes off
// one day, leaving 3661 seconds, and gives "1 days 01:01:01".
const char kScript[] = R"JS("use strict";
// Every text that comes from the server or a peer goes into the page with textContent, never as markup.
var token = null;
var batches = {}, workers = {};
var revisions = {info: 0, batches: 0, workers: 0, detail: 0};
var detail = null;
var menuTarget = null;

(function takeToken() {
  var query = new URLSearchParams(window.location.search);
  if (query.has("token")) {
    token = query.get("token");
    try { sessionStorage.setItem("token", token); } catch (e) {}
    history.replaceState(null, "", window.location.pathname);
  } else {
    try { token = sessionStorage.getItem("token"); } catch (e) {}
  }
})();

function request(method, path, body, done) {
  var xhr = new XMLHttpRequest();
  xhr.open(method, path);
  if (token) xhr.setRequestHeader("Authorization", "Bearer " + token);
  if (body !== undefined) xhr.setRequestHeader("Content-Type", "application/json");
  xhr.onload = function () {
    if (xhr.status !== 200 || !done) return;
    var reply = null;
    try { reply = xhr.responseText ? JSON.parse(xhr.responseText) : null; } catch (e) { return; }
    done(reply);
  };
  xhr.send(body === undefined ? null : JSON.stringify(body));
}

function post(kind, id, method, params) {
  request("POST", "/api/" + kind + "/" + id, {method: method, params: params || {}});
}

function pad(n) { return (n < 10 ? "0" : "") + n; }
function duration(seconds) {
  if (seconds === undefined || seconds === null) return "";
  seconds = Math.max(0, Math.round(seconds));
  var days = Math.floor(seconds / 86400); seconds -= days * 86400;
  var text = pad(Math.floor(seconds / 3600)) + ":" + pad(Math.floor(seconds % 3600 / 60)) + ":" + pad(seconds % 60);
  return days > 0 ? days + " days " + text : text;
}
function time(seconds) {
  if (!seconds) return "";
  var date = new Date(seconds * 1000), today = new Date();
  return date.toDateString() === today.toDateString() ? date.toLocaleTimeString() : date.toLocaleString();
}
var stateNames = {pending: "Pending", inprogress: "Working", completed: "Completed", ready: "Ready", offline: "Offline"};
var priorityNames = {"2": "Highest", "1": "High", "0": "Normal", "-1": "Low", "-2": "Lowest"};
var capabilityNames = {"3": "Any", "1": "CPU", "2": "GPU"};
function named(table, value) { return table[String(value)] !== undefined ? table[String(value)] : String(value); }
function stateText(state, paused, pausable) {
  if (paused && pausable.indexOf(state) >= 0) return "Paused";
  return named(stateNames, state);
}
function lastComponent(path) { var parts = String(path || "").split(/[\/\\]/); return parts[parts.length - 1]; }
function hostText(w) {
  var address = String(w.hostaddr || "").replace(/:\d+$/, "").replace(/^\[(.*)\]$/, "$1");
  return (w.hostname || "") + (address ? " (" + address + ")" : "");
}

function cell(row, text) { var td = document.createElement("td"); td.textContent = text; row.appendChild(td); }

function batchRow(id, b) {
  var tr = document.createElement("tr");
  var task = b.task || {};
  var version = b.worker_version || (b.min_worker_version === b.max_worker_version ? (b.min_worker_version || "") :
      (b.min_worker_version || "") + " - " + (b.max_worker_version || ""));
  var full = document.getElementById("showFullPaths").checked;
  [id, full ? b.path : lastComponent(b.path), time(b.started_at), time(b.finished_at),
   b.finished_at && b.started_at ? duration(b.finished_at - b.started_at) : "", b.username || "",
   stateText(b.state, b.paused, ["pending", "inprogress"]), named(priorityNames, b.priority),
   b.worker_limit ? String(b.worker_limit) : "", version, task.title || task.name || "",
   task.name ? duration(task.elapsed_time) + " / " + duration(task.remaining_time) : "",
   task.name ? String(task.workitems_inprogress || 0) : "", String(b.error_count || 0),
   b.last_error ? b.last_error.message : ""].forEach(function (text) { cell(tr, text); });
  tr.oncontextmenu = function (event) { return openMenu(event, "batchMenu", "batches", id); };
  return tr;
}

function workerRow(id, w) {
  var tr = document.createElement("tr");
  var usage = w.resource_usage || {};
  var ram = w.memory_size ? ((usage.memory_usage || 0) * w.memory_size / 100 / 1073741824).toFixed(1) + "/" +
      (w.memory_size / 1073741824).toFixed(1) + " GB" : "";
  [id, hostText(w), time(w.connected_at), time(w.disconnected_at), w.version || "",
   stateText(w.state, w.paused, ["ready", "inprogress"]), named(priorityNames, w.priority),
   named(capabilityNames, w.capability), w.gpu_mask === 4294967295 ? "" : String(w.gpu_mask),
   w.cpu_enabled ? "Yes" : "No", w.batch_id !== undefined ? String(w.batch_id) : "",
   w.progress !== undefined ? w.progress.toFixed(1) + "%" : "", ram,
   usage.cpu_usage !== undefined ? usage.cpu_usage.toFixed(1) + "%" : "", String(w.error_count || 0),
   w.last_error ? w.last_error.message : ""].forEach(function (text) { cell(tr, text); });
  tr.oncontextmenu = function (event) { return openMenu(event, "workerMenu", "workers", id); };
  return tr;
}

function redraw() {
  var body = document.querySelector("#batches tbody");
  body.textContent = "";
  var showCompleted = document.getElementById("showCompleted").checked;
  Object.keys(batches).forEach(function (id) {
    var b = batches[id];
    if (!showCompleted && (b.state === "completed" || b.state === "aborted")) return;
    body.appendChild(batchRow(id, b));
  });
  body = document.querySelector("#workers tbody");
  body.textContent = "";
  var showOffline = document.getElementById("showOffline").checked;
  Object.keys(workers).forEach(function (id) {
    var w = workers[id];
    if (!showOffline && w.state === "offline") return;
    body.appendChild(workerRow(id, w));
  });
}

function appendLog(box, output) {
  if (!output || !output.length) return;
  var atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
  output.forEach(function (entry) {
    var line = document.createElement("div");
    var text = String(entry.text || "");
    if (/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(text)) {
      var stamp = document.createElement("span");
      stamp.className = "stamp";
      stamp.textContent = text.substring(0, 19);
      line.appendChild(stamp);
      text = text.substring(19);
    }
    line.appendChild(document.createTextNode(text));
    if (entry.type === 1) line.className = "error";
    box.appendChild(line);
  });
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function poll() {
  request("GET", "/api/info?revision=" + revisions.info, undefined, function (info) {
    revisions.info = info.next_revision;
    appendLog(document.getElementById("serverLog"), info.output);
    var text = "Server version " + info.version;
    if (info.database_size) {
      var kb = info.database_size / 1024;
      text += ", DB: " + (kb > 1048576 ? (kb / 1048576).toFixed(1) + " GB" : kb > 1024 ? (kb / 1024).toFixed(1) + " MB" :
          kb.toFixed(1) + " KB");
    }
    var usage = info.resource_usage && info.resource_usage.length ? info.resource_usage[info.resource_usage.length - 1] : null;
    if (usage && info.memory_size) {
      text += ", RAM: " + (usage.memory_usage * info.memory_size / 100 / 1073741824).toFixed(1) + "/" +
          (info.memory_size / 1073741824).toFixed(1) + " GB";
      text += ", CPU: " + usage.cpu_usage.toFixed(1) + "%";
    }
    document.getElementById("status").textContent = text;
  });
  request("GET", "/api/batches?revision=" + revisions.batches, undefined, function (list) {
    revisions.batches = list.next_revision;
    (list.batches || []).forEach(function (b) { batches[b.batch_id] = b; });
    redraw();
  });
  request("GET", "/api/workers?revision=" + revisions.workers, undefined, function (list) {
    revisions.workers = list.next_revision;
    (list.workers || []).forEach(function (w) { workers[w.worker_id] = w; });
    redraw();
  });
  if (detail) pollDetail();
}

function pollDetail() {
  var current = detail;
  request("GET", "/api/" + current.kind + "/" + current.id + "?revision=" + revisions.detail, undefined, function (info) {
    if (detail !== current) return;
    revisions.detail = info.next_revision;
    if (current.kind === "batches") {
      document.getElementById("batchPath").textContent = info.path;
      var list = document.getElementById("batchTasks");
      list.textContent = "";
      (info.tasks || []).forEach(function (task) {
        var line = document.createElement("div");
        var text = (task.title || task.name) + ": " + task.targets_completed + " of " + task.target_count + " completed, " +
            task.workitems_inprogress + " of " + (task.workitems_inprogress + task.workitems_waiting) + " workers active";
        if (task.workitems_failed) text += ", " + task.workitems_failed + " failures";
        text += task.state === "pending" ? " Waiting..." : " " + task.progress.toFixed(1) + "% " +
            duration(task.elapsed_time) + " / " + duration(task.remaining_time);
        line.textContent = text;
        line.onclick = function () { document.getElementById("taskParams").textContent = task.params_text || ""; };
        list.appendChild(line);
        appendLog(document.getElementById("taskLog"), task.output);
      });
    } else {
      document.getElementById("workerHost").textContent = hostText(info);
      appendLog(document.getElementById("workerLog"), info.output);
    }
  });
}

function showDetails(kind, id) {
  detail = {kind: kind, id: id};
  revisions.detail = 0;
  ["taskLog", "workerLog", "batchTasks", "taskParams"].forEach(function (name) {
    document.getElementById(name).textContent = "";
  });
  document.getElementById(kind === "batches" ? "batchDetails" : "workerDetails").style.display = "block";
  pollDetail();
}

function priorityItems(kind) {
  return ["2", "1", "0", "-1", "-2"].map(function (value) {
    return {label: priorityNames[value], action: function (id) {
      post(kind, id, kind === "batches" ? "setBatchParams" : "setWorkerParams", {priority: Number(value)});
    }};
  });
}

var menus = {
  batchMenu: [
    {label: "Set Priority", items: priorityItems("batches")},
    {label: "Set Worker Limit...", action: function (id) {
      var limit = prompt("Worker limit (0 means no limit)", "0");
      if (limit !== null) post("batches", id, "setBatchParams", {worker_limit: Number(limit) || 0});
    }},
    {label: "Details...", action: function (id) { showDetails("batches", id); }},
    {label: "Pause", action: function (id) { post("batches", id, "setBatchParams", {paused: true}); }},
    {label: "Resume", action: function (id) { post("batches", id, "setBatchParams", {paused: false}); }},
    {label: "Abort", action: function (id) { if (confirm("Abort batch " + id + "?")) post("batches", id, "abortBatch"); }}
  ],
  workerMenu: [
    {label: "Set Priority", items: priorityItems("workers")},
    {label: "Set Capability", items: ["3", "1", "2"].map(function (value) {
      return {label: capabilityNames[value], action: function (id) {
        post("workers", id, "setWorkerParams", {capability: Number(value)});
      }};
    })},
    {label: "Set CPU Enabled", items: [
      {label: "Yes", action: function (id) { post("workers", id, "setWorkerParams", {cpu_enabled: true}); }},
      {label: "No", action: function (id) { post("workers", id, "setWorkerParams", {cpu_enabled: false}); }}]},
    {label: "Set GPU Mask", items: [
      {label: "Default", action: function (id) { post("workers", id, "setWorkerParams", {gpu_mask: 4294967295}); }},
      {label: "Custom...", action: function (id) {
        var mask = prompt("GPU mask", "1");
        if (mask !== null && /^\d+$/.test(mask)) post("workers", id, "setWorkerParams", {gpu_mask: Number(mask)});
      }}]},
    {label: "Details...", action: function (id) { showDetails("workers", id); }},
    {label: "Pause", action: function (id) { post("workers", id, "setWorkerParams", {paused: true}); }},
    {label: "Resume", action: function (id) { post("workers", id, "setWorkerParams", {paused: false}); }},
    {label: "Stop", action: function (id) { if (confirm("Stop worker " + id + "?")) post("workers", id, "abortWorker"); }},
    {label: "Quit", action: function (id) { if (confirm("Quit worker " + id + "?")) post("workers", id, "quitWorker"); }}
  ]
};

function buildMenu(list, entries) {
  entries.forEach(function (entry) {
    var li = document.createElement("li");
    li.textContent = entry.label;
    if (entry.items) {
      var sub = document.createElement("ul");
      sub.className = "submenu";
      buildMenu(sub, entry.items);
      li.appendChild(sub);
    } else {
      li.onclick = function (event) {
        event.stopPropagation();
        closeMenus();
        entry.action(menuTarget);
      };
    }
    list.appendChild(li);
  });
}

function closeMenus() { ["batchMenu", "workerMenu"].forEach(function (m) { document.getElementById(m).style.display = "none"; }); }

function openMenu(event, name, kind, id) {
  closeMenus();
  menuTarget = id;
  var menu = document.getElementById(name);
  menu.style.left = event.pageX + "px";
  menu.style.top = event.pageY + "px";
  menu.style.display = "block";
  return false;
}

window.addEventListener("load", function () {
  var headings = {
    batches: ["#", "Project", "Started", "Finished", "Total Time", "Username", "State", "Priority", "Worker Limit",
              "Version", "Current Task", "Elapsed / Left", "Workers", "Errors", "Last Error"],
    workers: ["#", "Host", "Connected", "Disconnected", "Version", "State", "Priority", "Capability", "GPU Mask",
              "CPU Enabled", "Batch #", "Progress", "RAM", "CPU", "Errors", "Last Error"]
  };
  Object.keys(headings).forEach(function (table) {
    var row = document.querySelector("#" + table + " thead tr");
    headings[table].forEach(function (text) { var th = document.createElement("th"); th.textContent = text; row.appendChild(th); });
  });
  buildMenu(document.getElementById("batchMenu"), menus.batchMenu);
  buildMenu(document.getElementById("workerMenu"), menus.workerMenu);
  document.addEventListener("click", closeMenus);
  ["showCompleted", "showFullPaths", "showOffline"].forEach(function (name) { document.getElementById(name).onchange = redraw; });
  document.getElementById("batchClose").onclick = function () { detail = null; document.getElementById("batchDetails").style.display = "none"; };
  document.getElementById("workerClose").onclick = function () { detail = null; document.getElementById("workerDetails").style.display = "none"; };
  request("GET", "/api/version", undefined, function (reply) {
    document.getElementById("status").textContent = "Server version " + reply.version;
  });
  poll();
  setInterval(poll, 1000);
});
)JS";

// Popups and menus start hidden, and the script shows them by setting display on the element,
// which overrides these rules. Submenus need no script: hovering an item shows the list directly
// inside it, and the item's relative position is what places that list at its right edge. The
// fixed height of .log makes the box scroll, which appendLog relies on when it tests whether the
// reader is at the bottom. "stamp" and "error" are class names that appendLog assigns.
const char kStyle[] = R"CSS(body { width: 80%; margin: 0 auto; font-family: Arial, sans-serif; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #ccc; padding: 2px 6px; text-align: left; }
tbody tr:hover { background: #eef; }
.log { height: 400px; overflow-y: scroll; border: 1px solid #ccc; font-family: monospace; white-space: pre-wrap; }
.log .stamp { color: grey; }
.log .error { color: red; }
.popup { display: none; position: fixed; left: 10%; top: 10%; width: 80%; background: white; border: 1px solid #888; padding: 8px; }
.menu, .submenu { display: none; position: absolute; list-style: none; margin: 0; padding: 2px; background: white; border: 1px solid #888; }
.menu li { position: relative; padding: 2px 12px; cursor: default; white-space: nowrap; }
.menu li:hover { background: #ddf; }
.menu li:hover > .submenu { display: block; left: 100%; top: 0; }
)CSS";

// Appends the lowest `bytes` bytes of the value, least significant first, as the icon format wants
// whatever the machine's own byte order: 86 in 4 bytes becomes 56 00 00 00 in hexadecimal. `bytes`
// must not exceed 4, since shifting a 32-bit value by 32 is undefined; with fewer, the higher
// bytes are dropped.
void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// Builds an ICO file in memory: a 6-byte header, one 16-byte directory entry for each size, then
// the images. Each image is a bitmap header, the colour pixels and a one-bit mask. Directory and
// images grow in separate strings because an entry must state where its image starts, which
// depends on the sizes of those before it.
std::string makeIcon() {
    // The number of sizes is repeated as 5 in the header and in the first offset below; all three
    // have to change together. The images follow in this same order.
    const int sizes[] = {128, 64, 48, 32, 16};
    std::string directory, images;
    // The file header: a reserved zero, type 1 for an icon, and the number of images.
    putLittle(directory, 0, 2);
    putLittle(directory, 1, 2);
    putLittle(directory, 5, 2);
    // The first image starts behind the header and all five entries, at 6 + 80 = 86. Offsets count
    // from the start of the file, not from the start of the images.
    std::uint32_t offset = 6 + 16 * 5;
    for (int size : sizes) {
        std::string image;
        // A 40-byte bitmap header begins here: its own length, width, height, one plane and 32
        // bits per pixel take 16 bytes, and the six zero fields below the other 24. An icon's
        // bitmap has no file header in front of it.
        putLittle(image, 40, 4);
        putLittle(image, std::uint32_t(size), 4);
        // The height is doubled because the icon format counts the colour rows and the mask rows
        // together: 32 for the 16-pixel image.
        putLittle(image, std::uint32_t(size * 2), 4);
        putLittle(image, 1, 2);
        putLittle(image, 32, 2);
        // Zero compression means plain pixels; the image size, resolution and palette fields may
        // stay zero for such a bitmap.
        for (int i = 0; i < 6; ++i)
            putLittle(image, 0, 4);
        // A blue disc with a lighter ring: the mark of the server.
        const double centre = (size - 1) / 2.0, radius = size / 2.0;
        // Bitmap rows are stored from the bottom up, but the disc is symmetric, so running y from
        // 0 gives the same picture. A figure with a distinct top would come out upside down.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // The centre lies between pixels, at 7.5 for size 16, which keeps the disc
                // symmetric. Squared distances are compared, so no root is needed: with radius 8
                // the limit is 64, and the corner pixel at 112.5 falls outside.
                const double dx = x - centre, dy = y - centre;
                const double distance = dx * dx + dy * dy;
                const bool inside = distance <= radius * radius;
                // The factor applies to the squared radius, so the ring starts at about 0.77 of
                // the radius. For size 16 that is 38.4: pixel (0, 7) at 56.5 is ring, (7, 7) at
                // 0.5 is not. Pixels outside the disc also pass this test, hence `inside` is asked
                // first below.
                const bool ring = distance >= 0.6 * radius * radius;
                // The four bytes go out as blue, green, red and alpha, the order of a 32-bit
                // bitmap. Outside the disc all four are zero, which makes the pixel transparent.
                image.push_back(char(inside ? (ring ? 0xF0 : 0xC0) : 0));
                image.push_back(char(inside ? (ring ? 0x90 : 0x50) : 0));
                image.push_back(char(inside ? (ring ? 0x40 : 0x10) : 0));
                image.push_back(char(inside ? 0xFF : 0));
            }
        // The mask has one bit per pixel, with each row filled up to a multiple of 32 bits: 48
        // pixels need 2 words, so 8 bytes a row and 384 in all. It is all zero, which masks
        // nothing out, and leaves transparency to the alpha bytes. It must be present, as the
        // doubled height announces it.
        image.append(std::size_t((size + 31) / 32 * 4 * size), '\0');
        // Width and height have one byte each in the entry, so 128 is stored as 0x80 even where
        // char is signed. Sizes above 255 do not fit; the format reads a zero here as 256.
        directory.push_back(char(size));
        directory.push_back(char(size));
        // No palette, then a reserved byte.
        directory.push_back(0);
        directory.push_back(0);
        putLittle(directory, 1, 2);
        putLittle(directory, 32, 2);
        // The length covers header, pixels and mask: 40 + 1024 + 64 = 1128 for size 16. The offset
        // is written before it is moved on, so the first entry says 86 and the second 86 + 67624 =
        // 67710.
        putLittle(directory, std::uint32_t(image.size()), 4);
        putLittle(directory, offset, 4);
        offset += std::uint32_t(image.size());
        images += image;
    }
    // The directory has to come first and be complete, since the offsets assume its full 86 bytes.
    return directory + images;
}

}  // namespace

// The local static is built on the first call, and C++ makes sure that happens once even when
// several threads arrive together. The reference stays valid until the program's statics are
// destroyed, so callers need no copy.
const std::string& webPageHtml() {
    static const std::string text(kHtml);
    return text;
}

const std::string& webPageScript() {
    static const std::string text(kScript);
    return text;
}

const std::string& webPageStyle() {
    static const std::string text(kStyle);
    return text;
}

// The icon contains zero bytes, so it must be sent by its size(); treated as a C string it would
// end at the first byte. The drawing is done on the first call only, and later calls return the
// same bytes.
const std::string& webPageIcon() {
    static const std::string icon = makeIcon();
    return icon;
}

}  // namespace network
