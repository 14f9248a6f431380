/*
 * Runs short JavaScript sources through executeJSFunction and checks its return value, the result
 * string and the log lines. Rows of a parameterized table cover single calls, while the standalone
 * tests cover the time limit, state between calls, a malformed function name and large arguments.
 * A failed call must leave the result string empty, whatever it held before. Tests that look at
 * messages pass a RecordingLogger, and the others pass a null logger.
 */
#include "foundation/js_utils.h"

#include <gtest/gtest.h>

#include "testsupport/log_checks.h"

namespace {

using QUILUtils::JSUtils::executeJSFunction;
using testing_log::Logged;
using testing_log::LoggedExactly;
using testing_log::RecordingLogger;

// This text and the next are matched against what executeJSFunction logs, so they must change
// together with its wording, spelling included.
constexpr char kNotStringMessage[] =
    "Return value of JScript is not a string or an exception occured in JSScript passed for execution.";
constexpr char kFunctionFailedMessage[] =
    "JS Error: Failed in function execution. Either the return value is non-string or function threw an exception.";

struct Case {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string script;
  std::string function;
  std::vector<std::string> arguments;
  bool ok;
  std::string result;
  // An empty list checks nothing about the log, and messages beyond those listed do not fail the
  // case.
  std::vector<std::string> messages;  // logged, in any order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JSUtilsTest : public testing::TestWithParam<Case> {};

TEST_P(JSUtilsTest, RunsTheNamedFunction) {
  const Case& c = GetParam();
  RecordingLogger logger;
  // Starts non-empty so that the failing rows, which expect "", prove that the call clears it.
  std::string result = "left over";
  EXPECT_EQ(executeJSFunction(c.script, c.function, c.arguments, result, &logger), c.ok);
  EXPECT_EQ(result, c.result);
  for (const std::string& message : c.messages) EXPECT_TRUE(Logged(logger, message)) << message;
}

const std::string kCompat =
    "function checkCompatibility(system, product) {\n"
    "  var s = JSON.parse(system), p = JSON.parse(product);\n"
    "  return JSON.stringify({compatible: s.ram >= p.ram, note: 'caf\\u00e9'});\n"
    "}";

INSTANTIATE_TEST_SUITE_P(
    Cases, JSUtilsTest,
    testing::Values(
        Case{"JsonResult", kCompat, "checkCompatibility", {"{\"ram\":16}", "{\"ram\":8}"}, true,
             "{\"compatible\":true,\"note\":\"caf\xc3\xa9\"}", {"Executed JS Function successfully."}},
        Case{"EmptyString", "function f() { return ''; }", "f", {}, true, "", {}},
        Case{"Number", "function f() { return 42; }", "f", {}, false, "", {kNotStringMessage, kFunctionFailedMessage}},
        Case{"Object", "function f() { return {a: 1}; }", "f", {}, false, "", {kNotStringMessage}},
        Case{"Undefined", "function f() { }", "f", {}, false, "", {kNotStringMessage}},
        Case{"MissingFunction", "function f() { return 'x'; }", "g", {}, false, "", {kNotStringMessage}},
        Case{"FunctionThrows", "function f() { throw new Error('no'); }", "f", {}, false, "", {kNotStringMessage}},
        Case{"SyntaxError", "function f( { return 'x'; }", "f", {}, false, "",
             {"JS Error: Incorrect Syntax.", "JS Error: Incorrect Syntax Exception: SyntaxError"}},
        Case{"TopLevelThrows", "throw new Error('top'); function f() { return 'x'; }", "f", {}, false, "",
             {"JS Error: Exception: Error: top while evaluating the script: throw new Error('top');"}},
        Case{"NoArguments", "function f() { return String(arguments.length); }", "f", {}, true, "0", {}},
        Case{"ArgumentsArriveUnchanged", "function f(a, b) { return a + '|' + b; }", "f",
             {"quote \" and ' and `", "back\\slash\nline feed\r\n\t</script>"}, true,
             "quote \" and ' and `|back\\slash\nline feed\r\n\t</script>", {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Scripts that never end are stopped at the time limit and the call fails; a script within it is unaffected.
TEST(JSUtilsStandaloneTest, EndlessScriptsStopAtTheTimeLimit) {
  const std::chrono::milliseconds limit(50);
  struct Row {
    const char* name;
    std::string script;
    bool ok;
  };
  // The third row would return 'caught' and succeed if the script's own catch could intercept the
  // stop, so it shows that the time limit cannot be swallowed.
  const Row rows[] = {
      {"an endless function", "function f() { while (true) {} }", false},
      {"endless top-level code", "while (true) {} function f() { return 'x'; }", false},
      {"an endless loop inside the function's own try", "function f() { try { for (;;) {} } catch (e) { return 'caught'; } }",
       false},
      {"a script within the limit", "function f() { return 'done'; }", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLogger logger;
    std::string result = "left over";
    EXPECT_EQ(executeJSFunction(row.script, "f", {}, result, &logger, limit), row.ok);
    EXPECT_EQ(result, row.ok ? "done" : "");
    EXPECT_EQ(Logged(logger, "JS Error: The script ran for its time limit of 50 ms and was stopped."), !row.ok);
  }
}

TEST(JSUtilsStandaloneTest, SyntaxErrorRunsNoTopLevelCode) {
  // Top-level code of a script with a syntax error never runs: the next call sees no trace of it either.
  std::string result;
  EXPECT_FALSE(executeJSFunction("globalThis.ran = 'yes'; function f( {", "f", {}, result, nullptr));
  EXPECT_TRUE(executeJSFunction("function f() { return typeof ran; }", "f", {}, result, nullptr));
  EXPECT_EQ(result, "undefined");
}

TEST(JSUtilsStandaloneTest, TopLevelThrowDoesNotCallTheFunction) {
  RecordingLogger logger;
  std::string result;
  // The declaration of f is hoisted and complete before the throw, so only the failed top-level
  // run keeps 'called' out of the result.
  EXPECT_FALSE(executeJSFunction("function f() { return 'called'; } throw 1;", "f", {}, result, &logger));
  EXPECT_EQ(result, "");
  EXPECT_FALSE(Logged(logger, "Executed JS Function successfully."));
}

TEST(JSUtilsStandaloneTest, CallsShareNoState) {
  std::string result;
  // Leaves two kinds of global behind: a declared var and the undeclared name leaked. The next
  // script probes them with typeof, which yields "undefined" for a missing name where a plain read
  // would throw.
  ASSERT_TRUE(executeJSFunction("var counter = 41; function f() { counter++; leaked = 'x'; return String(counter); }",
                                "f", {}, result, nullptr));
  EXPECT_EQ(result, "42");
  ASSERT_TRUE(executeJSFunction("function f() { return typeof counter + ',' + typeof leaked; }", "f", {}, result,
                                nullptr));
  EXPECT_EQ(result, "undefined,undefined");
}

TEST(JSUtilsStandaloneTest, ExceptionOutsideTheTryBlockIsReported) {
  // A function name that breaks the wrapper's body cannot make a wrapper.
  RecordingLogger logger;
  std::string result;
  EXPECT_FALSE(executeJSFunction("function f() { return 'x'; }", "f(); } catch (e) {} {", {}, result, &logger));
  EXPECT_EQ(result, "");
  EXPECT_TRUE(Logged(logger, "Failed in JSObjectMakeFunction.Exception:")) << logger.entries().size();
  EXPECT_TRUE(Logged(logger, kFunctionFailedMessage));
}

TEST(JSUtilsStandaloneTest, ManyLargeArgumentsSurviveCollections) {
  // Enough argument text that the collector runs while the arguments are being made and the wrapper compiled;
  // every argument must still arrive whole.
  std::vector<std::string> arguments;
  // Lengths run from 262144 to 262191, about 12 MiB in total. Letters repeat after 26 entries, but
  // the lengths stay distinct, so arguments 0 and 26, both 'a', cannot be swapped unnoticed.
  for (int i = 0; i < 48; ++i) arguments.push_back(std::string(256 * 1024 + i, static_cast<char>('a' + i % 26)));
  // Allocates garbage first, then samples every 4093rd character of each argument against its
  // first, which finds damage without a full scan. Each argument reports length, first letter and
  // verdict, such as "262144:a:true".
  const std::string script =
      "function f() { var garbage = []; for (var i = 0; i < 2000; i++) garbage.push(new Array(64).join('x' + i));"
      " var parts = []; for (var j = 0; j < arguments.length; j++) {"
      " var a = arguments[j]; var same = a.length > 0; for (var k = 0; k < a.length; k += 4093)"
      " same = same && a.charCodeAt(k) === a.charCodeAt(0); parts.push(a.length + ':' + a.charAt(0) + ':' + same); }"
      " return parts.join(','); }";
  std::string expected;
  for (size_t i = 0; i < arguments.size(); ++i) {
    expected += (i ? "," : "") + std::to_string(arguments[i].size()) + ":" + arguments[i][0] + ":true";
  }
  for (int round = 0; round < 3; ++round) {
    std::string result;
    ASSERT_TRUE(executeJSFunction(script, "f", arguments, result, nullptr));
    EXPECT_EQ(result, expected) << "round " << round;
  }
}

}  // namespace
