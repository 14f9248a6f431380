/*
 * Runs a script in a private JavaScriptCore context and calls one of its functions through a
 * generated wrapper. executeJSFunction creates the group and context, checks the syntax, evaluates
 * the script so that its functions exist, and then hands over to evaluateJSFunctionWrapper. The
 * wrapper passes the arguments as values and turns a thrown error into a non-string result, which
 * counts as failure. JavaScriptCore objects sit in owning pointers, and values are turned into
 * std::string while the context is still alive.
 */
#include "foundation/js_utils.h"

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <memory>

#include "foundation/log_route.h"
#include "foundation/string_utils.h"

// JavaScriptCore exports its execution time limit without declaring it in the headers it installs.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef context, void* data);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* data);
}

namespace QUILUtils::JSUtils {
namespace {

constexpr char kLogTag[] = "JSUtils";
constexpr char kArgumentNamePrefix[] = "mlmArg";

// Owns one JavaScriptCore string.
struct JSStringDeleter {
  void operator()(OpaqueJSString* text) const { JSStringRelease(text); }
};
using JSString = std::unique_ptr<OpaqueJSString, JSStringDeleter>;

// The string is created with one reference, which the returned JSString owns and releases.
JSString MakeString(const std::string& text) { return JSString(JSStringCreateWithUTF8CString(text.c_str())); }

struct ContextDeleter {
  void operator()(OpaqueJSContext* context) const { JSGlobalContextRelease(context); }
};
using GlobalContext = std::unique_ptr<OpaqueJSContext, ContextDeleter>;

struct GroupDeleter {
  void operator()(const OpaqueJSContextGroup* group) const { JSContextGroupRelease(group); }
};
using ContextGroup = std::unique_ptr<const OpaqueJSContextGroup, GroupDeleter>;

// Called by JavaScriptCore when the script has run for the limit: it is stopped, and the call knows why.
bool StopAtTheLimit(JSContextRef, void* data) {
  // data is the atomic flag that executeJSFunction registered along with the limit; returning true
  // tells JavaScriptCore to terminate the script.
  static_cast<std::atomic<bool>*>(data)->store(true);
  return true;
}

// Values kept in heap memory are invisible to the collector, which scans only the stack: each one is protected
// for as long as this list holds it.
class ProtectedValues {
 public:
  explicit ProtectedValues(JSContextRef context) : context_(context) {}
  ~ProtectedValues() {
    for (JSValueRef value : values_) JSValueUnprotect(context_, value);
  }
  // A copy would unprotect each value a second time, so the list can't be copied.
  ProtectedValues(const ProtectedValues&) = delete;
  ProtectedValues& operator=(const ProtectedValues&) = delete;

  void add(JSValueRef value) {
    JSValueProtect(context_, value);
    values_.push_back(value);
  }
  size_t size() const { return values_.size(); }
  const JSValueRef* data() const { return values_.data(); }

 private:
  JSContextRef context_;
  std::vector<JSValueRef> values_;
};

std::string ValueText(JSContextRef context, JSValueRef value) {
  if (value == nullptr) return std::string();
  // Converting an object can run script code and fail; the null string that results is reported as
  // empty text, so this can be used while logging an exception.
  JSString text(JSValueToStringCopy(context, value, nullptr));
  if (!text) return std::string();
  // The maximum size covers the longest possible UTF-8 form and the closing NUL, so the conversion
  // never cuts the text short.
  size_t size = JSStringGetMaximumUTF8CStringSize(text.get());
  std::unique_ptr<char[]> buffer(new char[size]);
  JSStringGetUTF8CString(text.get(), buffer.get(), size);
  return std::string(buffer.get());
}

}  // namespace

// Builds a uniquely named wrapper around the function that catches whatever it throws, and calls it with the
// arguments as string values. True when the wrapper returned a string.
bool evaluateJSFunctionWrapper(JSGlobalContextRef context, const std::string& functionName,
                               const std::vector<std::string>& arguments, JSValueRef& result,
                               JSValueRef& exception, void* logger) {
  std::vector<JSString> names;
  std::vector<JSStringRef> nameRefs;
  // The list lives until the function returns, so the arguments stay protected throughout the call
  // of the wrapper.
  ProtectedValues values(context);
  std::vector<std::string> parameterNames;
  for (size_t index = 0; index < arguments.size(); ++index) {
    std::string name = kArgumentNamePrefix + std::to_string(index);
    parameterNames.push_back(name);
    names.push_back(MakeString(name));
    nameRefs.push_back(names.back().get());
    JSString text = MakeString(arguments[index]);
    values.add(JSValueMakeString(context, text.get()));
  }
  std::string joinedNames = StringUtils::CombineStrings(parameterNames, ",");
  // For a function f and two arguments the body is "try { return f(mlmArg0,mlmArg1); } catch (e) {
  // return false;}". The function name becomes source text, so it must be an expression that
  // resolves from the global scope; argument texts never enter the source.
  JSString body =
      MakeString("try { return " + functionName + "(" + joinedNames + "); } catch (e) { return false;}");
  JSString empty = MakeString("");
  // Set before anything can fail, so that the caller gets a valid empty string value on the early
  // return as well.
  result = JSValueMakeString(context, empty.get());
  exception = nullptr;
  // The function name plus a new GUID's 32 hexadecimal digits.
  std::string guid;
  StringUtils::GUIDString(guid);
  // Braces and dashes can't be part of a JavaScript identifier, so only the digits are appended to
  // the name.
  StringUtils::Replace(guid, "}", "");
  StringUtils::Replace(guid, "{", "");
  StringUtils::Replace(guid, "-", "");
  JSString wrapperName = MakeString(functionName + guid);

  // The body is parsed here, so a function name that breaks the syntax shows up as an exception
  // now and not during the call.
  JSObjectRef wrapper = JSObjectMakeFunction(context, wrapperName.get(), static_cast<unsigned>(nameRefs.size()),
                                             nameRefs.data(), body.get(), nullptr, 1, &exception);
  if (exception != nullptr || wrapper == nullptr) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "Failed in JSObjectMakeFunction.Exception: %s while creating the wrapper function.",
               ValueText(context, exception).c_str());
    return false;
  }
  // The null object makes the global object "this". names, nameRefs and values were filled in the
  // same loop, so parameter i receives argument i.
  result = JSObjectCallAsFunction(context, wrapper, nullptr, values.size(), values.data(), &exception);
  // What the function throws has already become false inside the wrapper; an exception here comes
  // from outside that try, such as a stop at the time limit.
  if (exception != nullptr) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "Failed in JSObjectCallAsFunction.Exception: %s while calling the wrapper function.",
               ValueText(context, exception).c_str());
    result = JSValueMakeString(context, empty.get());
    return false;
  }
  if (result == nullptr) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Return value of JScript is NULL.");
    result = JSValueMakeString(context, empty.get());
    return false;
  }
  // There is no conversion: a number, undefined, or the false from the catch block all end in the
  // error below, with result reset to the empty string.
  if (JSValueIsString(context, result)) return true;
  LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
             "Return value of JScript is not a string or an exception occured in JSScript passed for execution.");
  result = JSValueMakeString(context, empty.get());
  return false;
}

bool executeJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result, void* logger,
                       std::chrono::milliseconds timeLimit) {
  result.clear();
  // A group of its own, so that the limit covers this call only; the context is released before the group.
  ContextGroup group(JSContextGroupCreate());
  // JavaScriptCore keeps the address of this flag, so it has to outlive the context in which the
  // scripts run.
  std::atomic<bool> stopped{false};
  if (group && timeLimit > std::chrono::milliseconds::zero()) {
    // The limit is in seconds, so 1500 ms is passed as 1.5. Zero and negative limits skip the call
    // and leave the script unlimited.
    JSContextGroupSetExecutionTimeLimit(group.get(), std::chrono::duration<double>(timeLimit).count(),
                                        StopAtTheLimit, &stopped);
  }
  GlobalContext context(group ? JSGlobalContextCreateInGroup(group.get(), nullptr) : nullptr);
  if (!context) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "Failed in JSGlobalContextCreate.");
    return false;
  }
  const auto logStop = [&] {
    if (stopped.load()) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
                 "JS Error: The script ran for its time limit of %s ms and was stopped.",
                 std::to_string(timeLimit.count()).c_str());
    }
  };
  JSString source = MakeString(script);

  JSValueRef exception = nullptr;
  // Checking runs nothing, so a malformed script is refused before any of its statements take
  // effect.
  if (!JSCheckScriptSyntax(context.get(), source.get(), nullptr, 1, &exception)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "JS Error: Incorrect Syntax.");
    if (exception != nullptr) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "JS Error: Incorrect Syntax Exception: %s ",
                 ValueText(context.get(), exception).c_str());
    }
    return false;
  }

  exception = nullptr;
  // Top-level code runs here under the time limit, and its global function declarations become
  // visible to the wrapper called below.
  JSEvaluateScript(context.get(), source.get(), nullptr, nullptr, 1, &exception);
  if (exception != nullptr) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "JS Error: Exception: %s while evaluating the script: %s",
               ValueText(context.get(), exception).c_str(), script.c_str());
    logStop();
    return false;
  }

  exception = nullptr;
  JSValueRef value = nullptr;
  if (evaluateJSFunctionWrapper(context.get(), functionName, arguments, value, exception, logger)) {
    LogMessage(logger, quil::QUIL_LOG_DEBUG, kLogTag, "Executed JS Function successfully.");
    result = ValueText(context.get(), value);
    return true;
  }
  LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
             "JS Error: Failed in function execution. Either the return value is non-string or function threw an "
             "exception.");
  // exception is still null when the function threw or returned a non-string, because the wrapper
  // absorbed the error; then only the general message above is logged.
  if (exception != nullptr) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "JS Error: Exception: %s while executing function: %s",
               ValueText(context.get(), exception).c_str(), functionName.c_str());
  }
  logStop();
  return false;
}

}  // namespace QUILUtils::JSUtils
