/*
 * Builds the bridge's JavaScript by joining text. The user script and the native call embed the
 * same admission function, which reads the page's location when the script runs, so the decision
 * follows the page then loaded. The pieces join without line breaks, so statements need their
 * semicolons and a line comment inside a piece would swallow the rest of the script.
 */
#include "ui/internal/bridge_script.h"

#include <json/json.h>

namespace ui {
namespace {

// Two items a and b give ["a","b"]; no items give [], which makes the page-side test on that list
// false.
std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonStringLiteral(items[i]);
  return out + "]";
}

// A function expression answering whether the page at `location` may use the bridge: a file inside an admitted
// folder, or an http(s) page of an admitted origin.
std::string AdmissionFunction(const BridgeOrigins& origins) {
  return "function () {"
         "  var folders = " + JsonArray(origins.folders()) + ";"
         "  var origins = " + JsonArray(origins.origins()) + ";"
         "  var protocol = location.protocol;"
         "  if (protocol === 'file:') {"
         "    var path;"
         "    try { path = decodeURIComponent(location.pathname); } catch (e) { return false; }"
         "    return folders.some(function (folder) { return path.indexOf(folder) === 0; });"
         "  }"
         "  if (protocol === 'http:' || protocol === 'https:') return origins.indexOf(location.origin) >= 0;"
         "  return false;"
         "}";
}

}  // namespace

std::string JsonStringLiteral(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = false;
  // The result is spliced into script source, so a failure must still yield a literal; an empty
  // one keeps the surrounding script parsable.
  try {
    return Json::writeString(builder, Json::Value(text));
  } catch (const std::exception&) {
    return "\"\"";
  }
}

// The post function, token and String are captured when the script starts, so later page changes
// to those globals do not affect the bridge. Symbol keys yield undefined, so implicit conversions
// of the object post nothing. A call save(1, true) posts method "save" with args ["1", "true"] and
// returns undefined.
std::string BridgeUserScript(const std::string& objectName, const std::string& token, const BridgeOrigins& origins) {
  return "(function () {"
         "  'use strict';"
         "  var admitted = " + AdmissionFunction(origins) + ";"
         "  if (!admitted()) return;"
         "  var handlers = window.webkit && window.webkit.messageHandlers;"
         "  var handler = handlers && handlers[" + JsonStringLiteral(kBridgeHandlerName) + "];"
         "  if (!handler) return;"
         "  var post = handler.postMessage.bind(handler);"
         "  var token = " + JsonStringLiteral(token) + ";"
         "  var text = String;"
         "  var bridge = new Proxy(Object.create(null), {"
         "    get: function (target, method) {"
         "      if (typeof method !== 'string') return undefined;"
         "      return function () {"
         "        var args = [];"
         "        for (var i = 0; i < arguments.length; i++) args.push(text(arguments[i]));"
         "        post({token: token, method: method, args: args});"
         "        return undefined;"
         "      };"
         "    }"
         "  });"
         "  window[" + JsonStringLiteral(objectName) + "] = bridge;"
         "})();";
}

// The handler is used without a check, so it must be registered in this script's world before the
// script runs. The address is read when the load event fires, not at script start.
std::string FrameLoadUserScript() {
  return "(function () {"
         "  'use strict';"
         "  if (window === window.top) return;"
         "  var handler = window.webkit.messageHandlers[" + JsonStringLiteral(kFrameLoadedHandlerName) + "];"
         "  window.addEventListener('load', function () { handler.postMessage(String(location.href)); });"
         "})();";
}

std::string NativeToPageCall(const std::string& functionName, const std::string& name, const std::string& data,
                             const BridgeOrigins& origins) {
  // Data reaches the page as text: name "ready" with data "{}" ends as fn.call(window, "ready",
  // "{}"), and the page must parse the second argument itself.
  return "(function () {"
         "  var admitted = " + AdmissionFunction(origins) + ";"
         "  if (!admitted()) return;"
         "  var fn = window[" + JsonStringLiteral(functionName) + "];"
         "  if (typeof fn === 'function') fn.call(window, " + JsonStringLiteral(name) + ", " + JsonStringLiteral(data) + ");"
         "})();";
}

}  // namespace ui
