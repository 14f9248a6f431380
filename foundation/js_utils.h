// Runs one named function of a JavaScript text (the compatibility scripts of product versions) and returns its
// string result.
//
// Each call evaluates the script in a new, empty JavaScriptCore global context that is released before the call
// returns: the script sees only the plain JavaScript environment and nothing of an earlier call. Arguments reach
// the function as JavaScript string values, never as source text. Calls share no state and may run on any thread;
// a call blocks until the script and the function have finished, or until the time limit (JavaScriptCore's
// execution time limit on the call's own context group) stops them: the call then fails. Nothing throws.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace QUILUtils::JSUtils {

// True when the function returned a string; `result` then holds its UTF-8 text, otherwise it is empty.
// `logger` is a quil::AbstractLogger* or null (the library's log route), tag "JSUtils". A `timeLimit` of zero
// sets none.
bool executeJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result, void* logger,
                       std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

}  // namespace QUILUtils::JSUtils
