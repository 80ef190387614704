/*
 * Builds, as text, the JavaScript that gives a view's page its link to native code and keeps the
 * browser's own shortcuts out of the way. Flags and names are written into the head of each
 * closure as literals, so a changed value takes effect only in a script built anew. Page calls go
 * out as JSON POSTs, one after another; native messages come in over an event stream, which calls
 * the page's function and may answer with a "handled" POST. Both directions share one base address
 * made from the origin and the view's id.
 */
#include "BridgeScript.h"

#include <json/value.h>
#include <json/writer.h>

namespace kivo::webview {
namespace {
// Writes the text as a JSON string, quotes included, which also serves as a JavaScript literal:
// a"b becomes "a\"b". Without the escaping, a quote or backslash in a name would break the
// script's syntax.
std::string jsString(const std::string& s) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, Json::Value(s));
}
}  // namespace

// Listeners cancel only the browser's default action; the event still travels on to the page's own
// handlers.
std::string BrowserKeysScript(const BridgeNames& n) {
  std::string s;
  s += "(function(){\n";
  s += "var DEBUG=" + std::string(n.debugMode ? "true" : "false") + ";\n";
  s += "var CONTROL=" + std::string(n.controlMenusAndDrags ? "true" : "false") + ";\n";
  // Shift picks a stricter table: Ctrl+Z and Ctrl+Shift+Z both stay with the page, but Ctrl+C
  // stays while Ctrl+Shift+C is cancelled, unless DEBUG is set and it counts as a developer tools
  // key. hasOwnProperty keeps names inherited from Object.prototype from matching.
  s += R"JS(
// The browser's own keys do nothing in a view: saving, printing, finding, the page's source, the
// developer tools (kept in debug mode), zoom, reloading, history, full screen and the browser's
// menus. Typing, Tab, Enter, Escape, the arrows and the editing keys of fields (Ctrl with A, C, V,
// X, Y, Z, the arrows, Home, End, Backspace, Delete, Insert) stay the page's. The listener comes
// before any of the page's own, in every document and frame of the view.
//
// A key counts as the browser takes it for its shortcuts, whatever the layout: a named key (Enter,
// F5, ArrowLeft) by its name, a Latin letter by the letter it types, and every other key by the key
// pressed (KeyboardEvent.code), as on a US keyboard. So Ctrl with the key of "A" selects on a
// Russian or Greek layout as on an English or French one ("ф" on KeyA, "a" on KeyQ), and Ctrl with
// the key of "S" ("ы") saves nothing on any of them.
var EDITING = {a: 1, c: 1, v: 1, x: 1, y: 1, z: 1, arrowleft: 1, arrowright: 1, arrowup: 1, arrowdown: 1,
               home: 1, end: 1, backspace: 1, "delete": 1, insert: 1};
var SHIFT_EDITING = {v: 1, z: 1, arrowleft: 1, arrowright: 1, arrowup: 1, arrowdown: 1, home: 1, end: 1};
var BROWSER_KEYS = /^(F[0-9]+|Browser.*|Zoom.*|Print|Save|Open|New|Close|Find|Help)$/;
var MODIFIERS = /^(Control|Shift|Alt|AltGraph|Meta|CapsLock)$/;
var NAMED = /^[A-Z][A-Za-z0-9]+$/, LATIN = /^[A-Za-z]$/;
var LETTER_KEY = /^Key([A-Z])$/, DIGIT_KEY = /^Digit([0-9])$/;
function keyName(e) {
  var key = String(e.key || ""), code = String(e.code || ""), m;
  if (NAMED.test(key) || LATIN.test(key)) return key.toLowerCase();
  if ((m = LETTER_KEY.exec(code)) || (m = DIGIT_KEY.exec(code))) return m[1].toLowerCase();
  return (code || key).toLowerCase();
}
function browserKey(e) {
  var key = String(e.key || "");
  if (MODIFIERS.test(key)) return false;  // alone, a modifier does nothing
  if (BROWSER_KEYS.test(key) || BROWSER_KEYS.test(String(e.code || ""))) return true;
  // AltGr types characters; Alt itself is the browser's (history, menus).
  var altGraph = typeof e.getModifierState === "function" && e.getModifierState("AltGraph");
  if (e.altKey && !altGraph) return true;
  if (!e.ctrlKey && !e.metaKey) return false;
  return !(e.shiftKey ? SHIFT_EDITING : EDITING).hasOwnProperty(keyName(e));
}
function developerToolsKey(e) {
  var name = keyName(e);
  return name === "f12" || (e.ctrlKey && e.shiftKey && !e.altKey && (name === "i" || name === "j" || name === "c"));
}
window.addEventListener("keydown", function(e) {
  if (browserKey(e) && !(DEBUG && developerToolsKey(e))) e.preventDefault();
}, true);
// Ctrl with the wheel (a touchpad's pinch too) is the browser's zoom.
window.addEventListener("wheel", function(e) { if (e.ctrlKey) e.preventDefault(); }, {capture: true, passive: false});
if (CONTROL) {
  if (!DEBUG) window.addEventListener("contextmenu", function(e) { e.preventDefault(); }, true);
  // Only drags the page defines itself (draggable="true"); nothing may be dropped on the view.
  window.addEventListener("dragstart", function(e) {
    var el = e.target;
    while (el && el.nodeType !== 1) el = el.parentNode;
    if (!el || !el.closest || !el.closest('[draggable="true"]')) e.preventDefault();
  }, true);
  window.addEventListener("dragover", function(e) { e.preventDefault(); }, true);
  window.addEventListener("drop", function(e) { e.preventDefault(); }, true);
}
})();
)JS";
  // The wheel listener needs passive: false, since browsers may treat wheel listeners on the
  // window as passive and then ignore preventDefault.
  return s;
}

// The key handling is a closure of its own and comes first: the early return in the second
// closure, taken in frames and foreign origins, must not skip it.
std::string BridgeScript(const BridgeNames& n) {
  std::string s = BrowserKeysScript(n);
  s += "(function(){\n";
  // ORIGIN must match window.location.origin exactly, so scheme, host and port without a trailing
  // slash; otherwise the page gets neither object nor stream.
  s += "var ORIGIN=" + jsString(n.origin) + ", VIEW=" + jsString(n.viewId) + ";\n";
  s += "var OBJ=" + jsString(n.jsObjectName) + ", MSG=" + jsString(n.messageFromHtml) +
       ", NATIVE=" + jsString(n.messageFromNative) + ";\n";
  // After message 7 a reopened stream asks for after=7; a repeated 7 fails id > lastId and is
  // dropped, 8 is handled. lastId moves before the page's function runs, so a message that throws
  // is not run again. Posts wait in chain until the stream first opens, and the catch on each
  // fetch lets later posts go out after a failed one, which is not resent. Twenty retries 250 ms
  // apart allow about five seconds without an opening.
  s += R"JS(
if (window.top !== window || window.location.origin !== ORIGIN) return;
var base = ORIGIN + "/__kivo/bridge/" + encodeURIComponent(VIEW) + "/";
var opened;
var ready = new Promise(function(resolve) { opened = resolve; });
// The native messages: one stream at a time. Its first event says after which message it begins;
// every message carries its number. A stream the browser gives up (its Stop, as when a dialog of its
// own opens, ends every load of the page) is opened anew after the last message the page has, so
// that none is lost and none is handled twice; a few tries a moment apart, again after each opening.
// A message that asks for it (a third member, true) is reported back once the page's function had it.
var lastId = -1;
var failures = 0;
var MAX_FAILURES = 20, RETRY_MS = 250;
function connect() {
  var stream = new EventSource(base + "events" + (lastId >= 0 ? "?after=" + lastId : ""));
  stream.addEventListener("kivo-start", function(e) {
    if (lastId < 0) lastId = Number(e.data) || 0;
  });
  stream.onopen = function() {
    failures = 0;
    opened();
  };
  stream.onmessage = function(e) {
    var id = Number(e.lastEventId);
    if (!(id > lastId)) return;
    lastId = id;
    var m;
    try { m = JSON.parse(e.data); } catch (x) { return; }
    try {
      var f = window[NATIVE];
      if (typeof f === "function") f(m[0], m[1]);
    } catch (x) {}
    if (m[2] === true) post("handled", {id: id});
  };
  stream.onerror = function() {
    // A stream that broke on the way is taken up again by the browser itself.
    if (stream.readyState !== EventSource.CLOSED) return;
    if (++failures <= MAX_FAILURES) setTimeout(connect, RETRY_MS);
  };
}
connect();
var chain = ready;
function text(v) {
  if (v === undefined) return "";
  try { return String(v); } catch (x) { return ""; }
}
function post(kind, body) {
  var json = JSON.stringify(body);
  chain = chain.then(function() {
    return fetch(base + kind, {method: "POST", credentials: "same-origin",
                               headers: {"Content-Type": "application/json"}, body: json})
        .catch(function() {});
  });
}
var obj = {};
obj[MSG] = function(name, data) { post("message", {name: text(name), data: text(data)}); };
["logError", "logWarn", "logInfo", "logDebug", "logTrace"].forEach(function(fn) {
  obj[fn] = function(t) { post("log", {fn: fn, text: text(t)}); };
});
Object.defineProperty(window, OBJ, {value: Object.freeze(obj), configurable: true});
})();
)JS";
  // The page's object is frozen and its property not writable, so plain assignment cannot replace
  // it; configurable still permits a later defineProperty.
  return s;
}

}  // namespace kivo::webview
