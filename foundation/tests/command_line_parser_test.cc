/*
 * Feeds argument lists to a command line parser and checks three results: the key/value table, the
 * log lines and the XML document built from the table. Each test makes its own parser, and most
 * attach a recording logger before the first call so that later checks can read back what was
 * logged. Malformed arguments and unusable entries are expected to be logged and left out while
 * the call still succeeds. The XML is read back through libxml2 or the project's own XML parser,
 * so the checks concern content rather than layout.
 */
#include "foundation/command_line_parser.h"
#include "foundation/xml_parser.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/recording_logger.h"

namespace {

using QUILUtils::CommandLineParser;
using testing_log::RecordingLogger;

// True when the logger was given `text` at `level`.
bool Logged(const testing_log::RecordingLogger& logger, quil::Log_Level level, const std::string& text) {
  // Level and full text must both match, so rewording a message in the parser breaks the tests
  // that quote it.
  for (const auto& entry : logger.entries()) {
    if (entry.level == level && entry.text == text) return true;
  }
  return false;
}

// The pointers in argv point into args, which is held by value and so outlives the call. No null
// pointer ends the array, so the count is the parser's only bound.
bool Parse(CommandLineParser& parser, std::vector<std::string> args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parser.parseCommandLineArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineParserTest, EmptyVectorFailsProgramNameAloneGivesEmptyTable) {
  RecordingLogger logger;
  CommandLineParser parser;
  parser.setLogger(&logger);
  EXPECT_FALSE(parser.parseCommandLineArguments(0, nullptr));
  EXPECT_TRUE(Logged(logger, quil::QUIL_LOG_ERROR,
                     "Argument count is zero. There should be at least one i.e. name of application."));
  // The same parser is reused after the failed call, so a zero count must not leave it unable to
  // parse.
  EXPECT_TRUE(Parse(parser, {"/opt/Installer.app/Contents/MacOS/Installer"}));
  EXPECT_TRUE(parser.arguments().empty());
}

// Each row: one argument after the program name, the entry it must leave (empty key: none) and the one ERROR text.
TEST(CommandLineParserTest, ArgumentForms) {
  struct Case {
    std::string argument;
    std::string key;
    std::string value;
    std::string error;
  };
  // The split is at the first "=", so "--sourcePath=/media/a=b/x" keeps "a=b" in its value. Just
  // two dashes are stripped, so "---mode=x" gives the key "-mode". "-ps" lacks both "=" and "--"
  // yet reports the missing "=", which fixes the order of those two checks. "-psn_0_12345" is
  // dropped with no error, though "-ps" is not.
  const std::vector<Case> cases = {
      {"--locale=en_US", "locale", "en_US", ""},
      {"--sourcePath=/media/a=b/x", "sourcePath", "/media/a=b/x", ""},
      {"---mode=x", "-mode", "x", ""},
      {"-psn_0_12345", "", "", ""},
      {"-ps", "", "", "The argument does not contain any \"=\""},
      {"--silent", "", "", "The argument does not contain any \"=\""},
      {"", "", "", "The argument does not contain any \"=\""},
      {"--=value", "", "", "The argument key or value is empty for --=value"},
      {"--locale=", "", "", "The argument key or value is empty for --locale="},
      {"-locale=en_US", "", "", "The \"--\" is not there for the argument. Every argument should have \"--\""},
      {"locale=en_US", "", "", "The \"--\" is not there for the argument. Every argument should have \"--\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    RecordingLogger logger;
    CommandLineParser parser;
    parser.setLogger(&logger);
    EXPECT_TRUE(Parse(parser, {"prog", c.argument})) << c.argument;
    if (c.key.empty()) {
      EXPECT_TRUE(parser.arguments().empty()) << c.argument;
    } else {
      // A value that no row expects, so a lookup that returns true without writing its output
      // fails the comparison.
      std::string value = "untouched";
      EXPECT_TRUE(parser.getValueForArgument(c.key, value)) << c.argument;
      EXPECT_EQ(value, c.value) << c.argument;
    }
    // Counting the errors catches a second, unexpected message, which Logged alone would let
    // through.
    int errors = 0;
    for (const auto& line : logger.entries()) errors += line.level == quil::QUIL_LOG_ERROR ? 1 : 0;
    EXPECT_EQ(errors, c.error.empty() ? 0 : 1) << c.argument;
    if (!c.error.empty()) {
      EXPECT_TRUE(Logged(logger, quil::QUIL_LOG_ERROR, c.error)) << c.argument;
    }
    EXPECT_TRUE(Logged(logger, quil::QUIL_LOG_DEBUG, "Argument specified is " + c.argument)) << c.argument;
  }
}

// "bogus" sits between the two locale arguments and pipename comes last, so an early stop would
// lose pipename. The logged count of 5 includes the program name.
TEST(CommandLineParserTest, FirstOccurrenceWinsAndBadArgumentsDoNotStopTheParse) {
  RecordingLogger logger;
  CommandLineParser parser;
  parser.setLogger(&logger);
  EXPECT_TRUE(Parse(parser, {"prog", "--locale=fr_FR", "bogus", "--locale=de_DE", "--pipename=abc"}));
  std::string value;
  EXPECT_TRUE(parser.getValueForArgument("locale", value));
  EXPECT_EQ(value, "fr_FR");
  EXPECT_TRUE(parser.hasArgument("pipename"));
  // Keys are stored without their dashes and compared with case.
  EXPECT_FALSE(parser.hasArgument("--pipename"));
  EXPECT_FALSE(parser.hasArgument("PipeName"));
  EXPECT_TRUE(Logged(logger, quil::QUIL_LOG_ERROR, "The argument locale already sepecified"));
  EXPECT_TRUE(
      Logged(logger, quil::QUIL_LOG_INFO, "Parsing the command line provided. Number of command line arguments is 5"));
}

// Direct setting overwrites an existing key, unlike parsing, where the first occurrence stays. No
// logger is attached, so these calls must work without one.
TEST(CommandLineParserTest, SetValueRefusesEmptyAndReplaces) {
  CommandLineParser parser;
  EXPECT_FALSE(parser.setValueForArgument("", "v"));
  EXPECT_FALSE(parser.setValueForArgument("k", ""));
  EXPECT_TRUE(parser.arguments().empty());
  EXPECT_TRUE(parser.setValueForArgument("k", "one"));
  EXPECT_TRUE(parser.setValueForArgument("k", "two"));
  std::string value;
  EXPECT_TRUE(parser.getValueForArgument("k", value));
  EXPECT_EQ(value, "two");
  // A failed lookup must leave the caller's string as it was.
  std::string missing = "keep";
  EXPECT_FALSE(parser.getValueForArgument("absent", missing));
  EXPECT_EQ(missing, "keep");
}

// The children of the document's root as (name, text) pairs.
std::vector<std::pair<std::string, std::string>> Children(const std::string& xml, std::string* rootName) {
  std::vector<std::pair<std::string, std::string>> out;
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  // Unparsable text also gives an empty list, but rootName is then left unwritten, so callers
  // check the name to tell it from a childless root.
  if (doc == nullptr) return out;
  xmlNode* root = xmlDocGetRootElement(doc);
  *rootName = reinterpret_cast<const char*>(root->name);
  for (xmlNode* n = root->children; n; n = n->next) {
    // Whitespace between elements becomes text nodes, which are skipped so that indentation does
    // not change the count.
    if (n->type != XML_ELEMENT_NODE) continue;
    // libxml2 returns an allocated copy with entities resolved, so "a&lt;b&amp;c" arrives as
    // "a<b&c"; it must be released with xmlFree.
    xmlChar* text = xmlNodeGetContent(n);
    out.emplace_back(reinterpret_cast<const char*>(n->name), reinterpret_cast<const char*>(text));
    xmlFree(text);
  }
  xmlFreeDoc(doc);
  return out;
}

TEST(CommandLineParserTest, ArgumentsDocumentInKeyOrderWithEscapedValues) {
  RecordingLogger logger;
  CommandLineParser parser;
  parser.setLogger(&logger);
  std::string xml;
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  std::string root;
  EXPECT_TRUE(Children(xml, &root).empty());
  EXPECT_EQ(root, "CommandLineArguments");

  // mode is set before locale but expected after it, which shows that the document follows key
  // order, not insertion order.
  parser.setValueForArgument("mode", "a<b&c");
  parser.setValueForArgument("locale", "en_US");
  parser.setValueForArgument("x><evil", "1");  // not a name: left out
  parser.setValueForArgument("bad key", "2");  // not a name: left out
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  const auto children = Children(xml, &root);
  ASSERT_EQ(children.size(), 2u) << xml;
  EXPECT_EQ(children[0], std::make_pair(std::string("locale"), std::string("en_US")));
  EXPECT_EQ(children[1], std::make_pair(std::string("mode"), std::string("a<b&c")));
  EXPECT_EQ(xml.find("evil"), std::string::npos);
  // The logger has recorded since the first, empty document, so that one must have logged no error
  // either.
  int refused = 0;
  for (const auto& line : logger.entries()) refused += line.level == quil::QUIL_LOG_ERROR ? 1 : 0;
  EXPECT_EQ(refused, 2);
}

// Whatever is put in the table, the document stays one that this system's own parser reads back: an entry that
// XML cannot carry is left out and logged, and libxml2 writes nothing to stderr.
TEST(CommandLineParserTest, ArgumentsDocumentLeavesOutWhatXmlCannotCarry) {
  const std::string keyLine = "is not a valid XML element name, left out of the arguments document";
  const std::string valueLine =
      "The value of the argument value holds text XML cannot carry, left out of the arguments document";
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string line;  // the one error line, which names what is wrong
  };
  // Some literals are split because a hex escape takes in every hex digit after it: unsplit,
  // "\xaf" would swallow the "e" of "ey". A key that is not UTF-8 is replaced by a placeholder in
  // the log line.
  const Case cases[] = {
      {"KeyWithUndeclaredPrefix", "ns:key", "v", "The argument key ns:key " + keyLine},
      {"KeyNotUtf8", "bad\xff\xfekey", "v", "The argument key (not UTF-8 text) " + keyLine},
      {"KeyWithOverlongUtf8", "k\xc0\xaf" "ey", "v", "The argument key (not UTF-8 text) " + keyLine},
      {"ValueNotUtf8", "value", "caf\xe9", valueLine},
      {"ValueWithControlCharacter", "value", std::string("a\x01b"), valueLine},
      {"ValueWithSurrogate", "value", "a\xed\xa0\x80" "b", valueLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger logger;
    CommandLineParser parser;
    parser.setLogger(&logger);
    // A good entry beside the bad one shows that only the bad one is dropped.
    parser.setValueForArgument("locale", "en_US");
    ASSERT_TRUE(parser.setValueForArgument(c.key, c.value));
    std::string xml;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(parser.getArgumentsXML(xml));
    QUILUtils::XMLParser reread;
    // The result is asserted only after the captured stderr is fetched, since a failing ASSERT
    // returns at once and would leave stderr redirected.
    const bool parsed = reread.initWithXMLString(xml);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(parsed) << xml;
    std::string value;
    EXPECT_TRUE(reread.stringValueForXQuery("/CommandLineArguments/locale", value));
    EXPECT_EQ(value, "en_US");
    EXPECT_FALSE(reread.nodeExistsXQuery("/CommandLineArguments/value")) << xml;
    std::vector<std::string> errors;
    for (const auto& line : logger.entries()) {
      if (line.level == quil::QUIL_LOG_ERROR) errors.push_back(line.text);
    }
    // Comparing the whole list requires exactly one error, with no extra lines.
    EXPECT_EQ(errors, std::vector<std::string>{c.line});
  }
}

}  // namespace
