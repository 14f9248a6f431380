// The scripts of the page bridge, as text: the user script that defines the bridge object in an admitted top
// frame, and the call of the page's messageFromNative function. Every text from outside (names, message data,
// folders, origins) enters a script only as a JSON string literal with everything outside printable ASCII escaped
// (U+2028 and U+2029 included; bytes that are not UTF-8 become U+FFFD), so it can never end the literal.
//
// The bridge object is a proxy: every method name, called with any arguments, posts
// {token, method, args: [String(arg), ...]} to the view's script-message handler. The token exists only inside the
// user script's closure, so posts from other frames (which can reach the handler but not the closure) lack it.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <string>

#include "ui/bridge_origins.h"

namespace ui {

// The name of the script-message handler the bridge posts to.
inline constexpr char kBridgeHandlerName[] = "quilBridge";

// The script world apart from every page's own, its handler, and the user script that runs in it in every child
// frame and posts the frame's address to that handler when the frame has loaded. Pages cannot reach a handler of
// another world, so only a frame's own load is reported.
inline constexpr char kFrameWorldName[] = "quilFrames";
inline constexpr char kFrameLoadedHandlerName[] = "quilFrameLoaded";
std::string FrameLoadUserScript();

// `text` as a JSON string literal (quotes included).
std::string JsonStringLiteral(const std::string& text);

// The user script for a view: defines window[objectName] when the page is admitted by `origins`.
std::string BridgeUserScript(const std::string& objectName, const std::string& token, const BridgeOrigins& origins);

// Calls window[functionName](name, data) when the page is admitted and the function exists; evaluates to nothing.
std::string NativeToPageCall(const std::string& functionName, const std::string& name, const std::string& data,
                             const BridgeOrigins& origins);

}  // namespace ui
