/*
 * Exercises the XML parser's string, list and node queries, its node-to-map and node-to-markup
 * conversions, document building, file reading and writing, and logging. The tests load a small
 * document into a parser, then check both the return value and the out-parameter, often preset to
 * a sentinel so that an untouched result can be told from an empty one. Nodes travel between calls
 * as opaque void pointers obtained from one parser method and passed to another. A parser holds
 * one document, so a test that needs a second one creates another parser. File tests work inside a
 * sandbox folder, and some ownership checks run only as root.
 */
#include "foundation/xml_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/log_capture.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"

namespace {

using QUILUtils::XMLParser;

// Each Product has both a name attribute and a name child, so @name='mul' and name='Beta' select
// the same product by different routes. The third one has no DriverXmlPath, and its name holds a
// nested element, which shows how text from descendants is joined.
constexpr const char* kCatalog = R"(<?xml version="1.0" encoding="UTF-8"?>
<Catalog>
  <!-- products -->
  <Products>
    <Product version="1.0" bundleId="com.a" name="fr_FR"><name>Alpha</name><DriverXmlPath>/a/driver.xml</DriverXmlPath></Product>
    <Product version="2.0" bundleId="com.b" name="mul"><name>Beta</name><DriverXmlPath>/b/driver.xml</DriverXmlPath></Product>
    <Product version="3.0" bundleId="com.c" name="de_DE"><name>Gamma <sub>Ray</sub></name></Product>
  </Products>
  <validationInfo><algorithm>md5</algorithm></validationInfo>
  <instanceID>abc-123</instanceID>
</Catalog>)";

// Binary mode keeps the bytes as written, which the UTF-8 checks depend on. A file that cannot be
// opened gives an empty string, so a content check on it fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A query that selects several nodes yields the first in document order, not in the order of its
// conditions: asking for 'de_DE' or 'mul' gives Beta, because version 2.0 stands before 3.0. An
// element's value joins all text below it, hence "Gamma Ray", and a number result such as
// count(//Product) is returned as the string "3".
TEST(XMLParserTest, StringValueQueries) {
  struct Case {
    const char* query;
    // Also the expected answer of nodeExistsXQuery, which has to agree with stringValueForXQuery
    // for every row.
    bool found;
    // Read only when found is true; rows that fail expect the sentinel instead.
    const char* value;
  } cases[] = {
      {"/Catalog/instanceID", true, "abc-123"},
      {"//instanceID", true, "abc-123"},
      {"//validationInfo/algorithm", true, "md5"},
      {"//Products/Product/DriverXmlPath", true, "/a/driver.xml"},
      {"/Catalog/Products/Product[@version='2.0']/@bundleId", true, "com.b"},
      {"//Product[@name='fr_FR' or @name='mul']/name", true, "Alpha"},
      {"//Product[@name='de_DE' or @name='mul']/name", true, "Beta"},
      {"//Product[name='Beta']/@version", true, "2.0"},
      {"//Product[@version='3.0']/name", true, "Gamma Ray"},
      {"count(//Product)", true, "3"},
      {"//Product[@version='9.9']/name", false, ""},
      {"//missing", false, ""},
      {"//Product[", false, ""},
      {"", false, ""},
  };
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalog));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The sentinel tells a failed query that leaves the output alone from one that clears it to an
    // empty string.
    std::string out = "unchanged";
    EXPECT_EQ(parser.stringValueForXQuery(c.query, out), c.found) << c.query;
    EXPECT_EQ(out, c.found ? c.value : "unchanged") << c.query;
    // Existence here means that the query gives a result: count(//Product) counts as found
    // although it selects no node.
    EXPECT_EQ(parser.nodeExistsXQuery(c.query), c.found) << c.query;
  }
}

TEST(XMLParserTest, StringValueListsAppendAndCountThisCall) {
  struct Case {
    const char* query;
    // False is for a query that cannot be evaluated. A valid query without matches succeeds and
    // appends nothing, so an empty result alone does not mean failure.
    bool ok;
    std::vector<std::string> values;
  } cases[] = {
      {"//Product/@version", true, {"1.0", "2.0", "3.0"}},
      {"//Product[@name='fr_FR' or @name='mul']/name", true, {"Alpha", "Beta"}},
      {"//nothing", true, {}},
      {"//Product[", false, {}},
  };
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalog));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The entry already present shows that results are appended, so callers who reuse a vector
    // must clear it themselves.
    std::vector<std::string> values = {"earlier"};
    // Starting at -1 proves that the parser wrote the zero expected for no match and for a
    // malformed query.
    int count = -1;
    EXPECT_EQ(parser.stringValueListForXQuery(c.query, values, &count), c.ok) << c.query;
    std::vector<std::string> expected = {"earlier"};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(values, expected) << c.query;
    // The count covers this call only: for //Product/@version the vector ends with four entries
    // while the count is 3.
    EXPECT_EQ(count, static_cast<int>(c.values.size())) << c.query;
  }
}

TEST(XMLParserTest, NodeListsAndIndexBounds) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalog));
  int count = -1;
  void* list = parser.getNodeListForXQuery("//Product", &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 3);
  // Three matches make 0 to 2 the valid indexes. The tests on both sides of that range expect null
  // rather than a read outside the list.
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, -1), nullptr);
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, 3), nullptr);
  void* second = parser.getNodeAtIndexFromNodeList(list, 1);
  ASSERT_NE(second, nullptr);
  // Index 1 is the second product in document order, so its bundleId is com.b.
  EXPECT_EQ(parser.getAttrsMapOfNode(second).at("bundleId"), "com.b");
  // An empty selection gives a null list, not an empty one, and resets the count from 3 to 0. A
  // malformed query also gives null, so the pointer alone does not tell the two apart.
  EXPECT_EQ(parser.getNodeListForXQuery("//nothing", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(parser.getNodeListForXQuery("//[", &count), nullptr);
  // A numeric result has no node to hand back, although the same query succeeds when read as a
  // string.
  EXPECT_EQ(parser.getNodeForXQuery("count(//Product)"), nullptr);
}

// A parser that was not initialised refuses every query and both root and document access by
// returning false or null, so a forgotten initialisation shows in the result as well as in the
// log.
TEST(XMLParserTest, QueriesWithoutDocumentFailAndLog) {
  testing_log::LogCapture log;
  XMLParser parser;
  std::string out;
  std::vector<std::string> values;
  EXPECT_FALSE(parser.nodeExistsXQuery("//a"));
  EXPECT_FALSE(parser.stringValueForXQuery("//a", out));
  // The count pointer is optional; null is accepted here and in the successful list queries
  // further down.
  EXPECT_FALSE(parser.stringValueListForXQuery("//a", values, nullptr));
  EXPECT_EQ(parser.getNodeForXQuery("//a"), nullptr);
  // A non-null filler is enough, since only the return value is checked and the handle is not used
  // afterwards.
  void* root = reinterpret_cast<void*>(1);
  EXPECT_FALSE(parser.getRootNode(root));
  EXPECT_FALSE(parser.getXMLString(out));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_DEBUG, "XML Not initialized"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_DEBUG, "Error in nodeExistsXQuery for query - //a"));
}

// An outside value never changes what a query means: bound as a variable or quoted as a literal, it is compared
// as one string, whatever quotes or XPath operators it holds.
TEST(XMLParserTest, OutsideValuesAreBoundOrQuotedNeverSpliced) {
  // The values cover no quote, each kind alone and both together. XPath 1.0 literals have no
  // escape character, so a value holding both kinds cannot be written as one plain literal. Pasted
  // between single quotes, x' or '1'='1 would make the condition true for all seven items instead
  // of one.
  const std::vector<std::string> codes = {"plain", "it's",         "say \"hi\"", "both ' and \"",
                                          "'",     "x' or '1'='1", "a]|//*[b"};
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<items/>"));
  void* root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  for (size_t i = 0; i < codes.size(); ++i) {
    void* item = nullptr;
    // The text carries the index, so a query result names exactly which item matched: codes[2]
    // belongs to "value2".
    ASSERT_TRUE(parser.addChildToNode("item", "value" + std::to_string(i), root, item));
    ASSERT_TRUE(parser.addAttributeToNode(item, "code", codes[i]));
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    std::vector<std::string> byLiteral;
    // XPathLiteral supplies the quoting itself, so the query adds no quotes around it.
    ASSERT_TRUE(
        parser.stringValueListForXQuery("//item[@code=" + XMLParser::XPathLiteral(codes[i]) + "]", byLiteral, nullptr))
        << codes[i];
    // Comparing with a one-element list checks both that the right item matched and that no other
    // one did.
    EXPECT_EQ(byLiteral, std::vector<std::string>{"value" + std::to_string(i)}) << codes[i];

    // Setting the same name again replaces the earlier value, which lets the query text stay
    // constant while the loop goes through the codes.
    parser.setQueryVariable("code", codes[i]);
    std::vector<std::string> byVariable;
    ASSERT_TRUE(parser.stringValueListForXQuery("//item[@code=$code]", byVariable, nullptr)) << codes[i];
    EXPECT_EQ(byVariable, std::vector<std::string>{"value" + std::to_string(i)}) << codes[i];
  }
  parser.setQueryVariable("code", "nobody");
  // The variable is bound here but equals no item's code, so the query is valid and simply finds
  // nothing.
  EXPECT_FALSE(parser.nodeExistsXQuery("//item[@code=$code]"));
  parser.clearQueryVariables();
  // After clearing, $code is unbound, which is an evaluation error in XPath; the caller sees the
  // same false as for no match.
  EXPECT_FALSE(parser.nodeExistsXQuery("//item[@code=$code]"));
}

// Three conversions are compared: getMapFromNode maps child elements to their text, getMapOfNode
// maps the node's own name to its value, and getAttrsMapOfNode maps its attributes. A node kind
// that does not fit gives an empty map, as does null for the first and last.
TEST(XMLParserTest, MapsOfNodes) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<r><e a=\"1\" b=\"two\">text<!--c--><k>first</k><k>second</k><m><n>deep</n> text</m></e></r>"));
  void* e = parser.getNodeForXQuery("/r/e");
  void* attr = parser.getNodeForXQuery("/r/e/@b");
  void* comment = parser.getNodeForXQuery("/r/e/comment()");
  // Several text nodes could match below an element; this takes the first, "text", which comes
  // before the comment.
  void* text = parser.getNodeForXQuery("/r/e/text()");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(attr, nullptr);
  ASSERT_NE(comment, nullptr);
  ASSERT_NE(text, nullptr);
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    // Filled while the table is built, so all conversions have run before the loop compares them.
    // For the element m, the nested "deep" and the following " text" join into "deep text".
    Map actual;
    Map expected;
  } cases[] = {
      {"children, first of a name wins, text and comments skipped", parser.getMapFromNode(e),
       Map{{"k", "first"}, {"m", "deep text"}}},
      {"children of a leaf", parser.getMapFromNode(parser.getNodeForXQuery("//n")), Map{}},
      {"children of null", parser.getMapFromNode(nullptr), Map{}},
      {"own name of element", parser.getMapOfNode(parser.getNodeForXQuery("//k")), Map{{"k", "first"}}},
      {"own name of attribute", parser.getMapOfNode(attr), Map{{"b", "two"}}},
      {"own name of comment", parser.getMapOfNode(comment), Map{}},
      {"own name of text", parser.getMapOfNode(text), Map{}},
      {"attributes", parser.getAttrsMapOfNode(e), Map{{"a", "1"}, {"b", "two"}}},
      {"attributes of attribute", parser.getAttrsMapOfNode(attr), Map{}},
      {"attributes of null", parser.getAttrsMapOfNode(nullptr), Map{}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// getNodeXMLString gives the markup inside a node, without its own tags and, as shown here,
// without a comment among its children. getXMLStringOfNode gives the node itself, tags and
// comments included.
TEST(XMLParserTest, NodeXmlStrings) {
  XMLParser parser;
  ASSERT_TRUE(
      parser.initWithXMLString("<r><a><!--note--><b x=\"1\">v</b></a><t>a &amp; b</t><c><!--only--></c><empty/></r>"));
  std::string out;
  EXPECT_TRUE(parser.getNodeXMLString(parser.getNodeForXQuery("//a"), out));
  EXPECT_EQ(out, "<b x=\"1\">v</b>");
  EXPECT_TRUE(parser.getNodeXMLString(parser.getNodeForXQuery("//t"), out));
  // The result is markup, not a plain value, so the ampersand stays escaped.
  EXPECT_EQ(out, "a &amp; b");
  // One sentinel serves the next three calls: a node with only a comment, an empty node and a null
  // node all fail and must leave the output alone.
  out = "unchanged";
  EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("//c"), out));
  EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("//empty"), out));
  EXPECT_FALSE(parser.getNodeXMLString(nullptr, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(parser.getXMLStringOfNode(parser.getNodeForXQuery("//a"), out));
  EXPECT_EQ(out, "<a><!--note--><b x=\"1\">v</b></a>");
  EXPECT_TRUE(parser.getXMLStringOfNode(parser.getNodeForXQuery("//b/@x"), out));
  // An attribute is written as name and quoted value, without the space that separates it inside a
  // tag.
  EXPECT_EQ(out, "x=\"1\"");
}

TEST(XMLParserTest, LinesGoToTheLoggerHandedIn) {
  // Captures the default route, so the test can show that nothing reaches it once a logger has
  // been handed in.
  testing_log::LogCapture route;
  // Declared before the parser, so it is destroyed after it and the pointer passed to setLogger
  // stays valid for the parser's whole life.
  testing_log::RecordingLogger logger;
  XMLParser parser;
  parser.setLogger(&logger);
  EXPECT_FALSE(parser.nodeExistsXQuery("//a"));
  EXPECT_TRUE(route.lines().empty());
  // One failed query logs two lines, with the one naming the query second. The assertion stops the
  // test before the indexing below could run past the end.
  ASSERT_EQ(logger.entries().size(), 2u);
  EXPECT_EQ(logger.entries()[0].tag, "XMLParser");
  EXPECT_EQ(logger.entries()[0].level, quil::QUIL_LOG_DEBUG);
  EXPECT_EQ(logger.entries()[1].text, "Error in nodeExistsXQuery for query - //a");
}

TEST(XMLParserTest, SecondInitialisationKeepsFirstDocument) {
  testing_log::LogCapture log;
  XMLParser parser;
  EXPECT_FALSE(parser.isInitialized());
  // A failed parse leaves the parser uninitialised, so the same object can still be given a valid
  // document afterwards.
  EXPECT_FALSE(parser.initWithXMLString("<broken"));
  EXPECT_FALSE(parser.isInitialized());
  ASSERT_TRUE(parser.initWithXMLString("<first/>"));
  // Once a document is loaded, even well-formed input is refused. This keeps node handles from the
  // first document from being invalidated by a reload.
  EXPECT_FALSE(parser.initWithXMLString("<second/>"));
  EXPECT_TRUE(parser.nodeExistsXQuery("/first"));
  EXPECT_TRUE(
      log.Contains(quil::QUIL_LOG_WARN, "Error Description : XML is already initialized, tring to initilize again."));
}

TEST(XMLParserTest, ReadsFilesAndReportsUnreadableOnes) {
  testing_log::LogCapture log;
  testsupport::Sandbox dir;
  // With an empty folder name, the paths below would start at the file system root, so the test
  // stops here.
  ASSERT_FALSE(dir.folder().empty());
  std::string path = dir.folder() + "/c.xml";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the parser opens it.
  std::ofstream(path) << kCatalog;
  XMLParser parser;
  EXPECT_TRUE(parser.initWithXMLPath(path));
  EXPECT_TRUE(parser.nodeExistsXQuery("//instanceID"));
  // A path that cannot be read and a file that is not well formed both return false, but they log
  // different warnings, each with the path.
  XMLParser missing;
  EXPECT_FALSE(missing.initWithXMLPath(dir.folder() + "/none.xml"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN,
                           "ERROR invalid xml file path. Could not read data from path " + dir.folder() + "/none.xml"));
  // The b element is still open when a closes, so reading succeeds and parsing fails.
  std::ofstream(dir.folder() + "/bad.xml") << "<a><b></a>";
  XMLParser bad;
  EXPECT_FALSE(bad.initWithXMLPath(dir.folder() + "/bad.xml"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Error in initWithXMLPath " + dir.folder() + "/bad.xml"));
}

TEST(XMLParserTest, ExternalEntitiesAreNotLoaded) {
  testsupport::Sandbox dir;
  ASSERT_FALSE(dir.folder().empty());
  std::string secret = dir.folder() + "/secret.txt";
  std::ofstream(secret) << "top secret";
  // The document is well formed, so it loads; the entity stays a reference and the file is never read into it.
  XMLParser parser;
  std::string xml = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>before&x;after</r>";
  ASSERT_TRUE(parser.initWithXMLString(xml));
  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("/r", value));
  EXPECT_EQ(value.find("top secret"), std::string::npos);
  // Finding the leading text shows that the value really came from the document, so the missing
  // entity content above is not just an empty result.
  EXPECT_EQ(value.find("before"), 0u);
  std::string document;
  ASSERT_TRUE(parser.getXMLString(document));
  // The serialised document is checked too, since an expanded entity could appear there as well as
  // in the text value.
  EXPECT_EQ(document.find("top secret"), std::string::npos);
}

TEST(XMLParserTest, BuildsDocumentsAndEscapesValues) {
  XMLParser parser;
  void* detached = nullptr;
  // Nodes can be made before any document exists and attached later.
  ASSERT_TRUE(parser.createNodeWithNameAndValue("early", "x", detached));
  // The refused call receives the handle made just above. It must leave that handle unchanged,
  // because the node is attached to the document later and read back as "x".
  EXPECT_FALSE(parser.createNodeWithNameAndValue("bad name", "x", detached));
  ASSERT_TRUE(parser.initWithXMLString("<init/>"));
  void* root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  void* child = nullptr;
  ASSERT_TRUE(parser.addChildToNode("value", "a<b&c", root, child));
  // The overload without an output handle suits a child that needs no further changes; an empty
  // value is accepted.
  ASSERT_TRUE(parser.addChildToNode("plain", "", root));
  ASSERT_TRUE(parser.addAttributeToNode(child, "q", "\"quoted\" & <tag>"));
  // Adding an attribute that already exists replaces its value, so the element keeps a single q.
  ASSERT_TRUE(parser.addAttributeToNode(child, "q", "replaced"));
  ASSERT_TRUE(parser.addChildToNode(detached, root));
  EXPECT_FALSE(parser.addChildToNode(root, child));  // a node cannot go under its own descendant
  EXPECT_FALSE(parser.addChildToNode(nullptr, root));
  EXPECT_FALSE(parser.addAttributeToNode(nullptr, "a", "b"));
  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("/init/value", value));
  // Queries return the value as it was passed in; the escaping shows only in the serialised
  // document checked below.
  EXPECT_EQ(value, "a<b&c");
  ASSERT_TRUE(parser.stringValueForXQuery("/init/value/@q", value));
  EXPECT_EQ(value, "replaced");
  ASSERT_TRUE(parser.stringValueForXQuery("/init/early", value));
  EXPECT_EQ(value, "x");
  std::string xml;
  ASSERT_TRUE(parser.getXMLString(xml));
  EXPECT_NE(xml.find("<value q=\"replaced\">a&lt;b&amp;c</value>"), std::string::npos) << xml;

  // Moving a node between two created trees keeps both handles valid; the tree freed at the end frees it once.
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("a", "1", a));
  ASSERT_TRUE(parser.createNodeWithNameAndValue("b", "2", b));
  ASSERT_TRUE(parser.addChildToNode(b, a));
  std::string markup;
  ASSERT_TRUE(parser.getXMLStringOfNode(a, markup));
  // A created tree can be turned into markup without belonging to the parser's document.
  EXPECT_EQ(markup, "<a>1<b>2</b></a>");

  // A node of the document moved into a created tree is freed with that tree, once.
  ASSERT_TRUE(parser.addChildToNode(parser.getNodeForXQuery("/init/value"), a));
  ASSERT_TRUE(parser.getXMLStringOfNode(a, markup));
  EXPECT_EQ(markup, "<a>1<b>2</b><value q=\"replaced\">a&lt;b&amp;c</value></a>");
  // Attaching moves the node rather than copying it, so its old place in the document no longer
  // matches.
  EXPECT_FALSE(parser.nodeExistsXQuery("/init/value"));
}

TEST(XMLParserTest, WritesUtf8AtomicallyAndChecksLinks) {
  testsupport::Sandbox dir;
  ASSERT_FALSE(dir.folder().empty());
  XMLParser parser;
  // The byte e9 is é in ISO-8859-1. In UTF-8 it becomes the two bytes c3 a9, so the writer has to
  // convert the text and change the declared encoding together, or a later reader would decode it
  // wrongly.
  ASSERT_TRUE(parser.initWithXMLString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>caf\xe9</r>"));
  std::string path = dir.folder() + "/out.xml";
  // False keeps the link check on; true, used further down, skips it.
  ASSERT_TRUE(parser.writeXMLToFilePathInUTF8(path, false));
  std::string written = ReadFile(path);
  EXPECT_NE(written.find("encoding=\"UTF-8\""), std::string::npos) << written;
  EXPECT_NE(written.find("caf\xc3\xa9"), std::string::npos) << written;
  XMLParser reread;
  ASSERT_TRUE(reread.initWithXMLPath(path));
  std::string value;
  ASSERT_TRUE(reread.stringValueForXQuery("/r", value));
  EXPECT_EQ(value, "caf\xc3\xa9");

  // A linked folder above the path refuses the write unless the check is skipped.
  std::filesystem::create_directory(dir.folder() + "/real");
  std::filesystem::create_directory_symlink(dir.folder() + "/real", dir.folder() + "/link");
  // Planted by another user (a link of our own is one already when not root).
  if (geteuid() == 0) {
    // lchown changes the owner of the link itself, where chown would follow it and change the real
    // folder.
    ASSERT_EQ(lchown((dir.folder() + "/link").c_str(), 65534, 65534), 0);
  }
  EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.folder() + "/link/out.xml", false));
  // The return value alone would not show whether a file had been written through the link before
  // the refusal.
  EXPECT_FALSE(std::filesystem::exists(dir.folder() + "/real/out.xml"));
  EXPECT_TRUE(parser.writeXMLToFilePathInUTF8(dir.folder() + "/link/out.xml", true));
  EXPECT_TRUE(std::filesystem::exists(dir.folder() + "/real/out.xml"));

  // A link at the path itself is replaced by the file; its target stays as it was.
  std::string target = dir.folder() + "/target.txt";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, dir.folder() + "/linked.xml");
  EXPECT_TRUE(parser.writeXMLToFilePathInUTF8(dir.folder() + "/linked.xml", false));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.folder() + "/linked.xml"));
  // The target keeps its content because the name is replaced, not opened and overwritten through
  // the link.
  EXPECT_EQ(ReadFile(target), "keep");

  XMLParser empty;
  // Without a document the write fails and, as checked at the end, leaves no empty file behind.
  EXPECT_FALSE(empty.writeXMLToFilePathInUTF8(dir.folder() + "/none.xml", false));
  EXPECT_FALSE(parser.writeXMLToFilePathInUTF8("", false));
  EXPECT_FALSE(std::filesystem::exists(dir.folder() + "/none.xml"));
}

// Names are XML names; a prefix is accepted where it is declared. Values XML 1.0 cannot carry are refused with an
// error instead of being written empty.
TEST(XMLParserTest, BuildingRefusesNamesAndTextXmlCannotCarry) {
  testing_log::RecordingLogger logger;
  XMLParser parser;
  parser.setLogger(&logger);
  // The prefix p is declared on the root and is in scope for inner, so p:child can be added there
  // without a declaration of its own.
  ASSERT_TRUE(parser.initWithXMLString("<r xmlns:p=\"urn:p\"><inner/></r>"));
  void* root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  void* inner = parser.getNodeForXQuery("/r/inner");
  ASSERT_NE(inner, nullptr);
  struct Case {
    const char* name;
    std::string element;
    // A std::string can hold an embedded NUL. Its row passes the length 3 explicitly, since
    // construction from the bare literal would stop at the NUL and test only "a".
    std::string text;
    // Each row is tried as an element and as an attribute, and both attempts must give this same
    // answer.
    bool accepted;
  };
  const Case cases[] = {
      {"Plain", "plain", "text \xc3\xa9 \xf0\x9f\x99\x82\t\n", true},
      {"DeclaredPrefix", "p:child", "x", true},
      {"UndeclaredPrefix", "q:child", "x", false},
      {"TwoColons", "p:a:b", "x", false},
      {"EmptyLocalPart", "p:", "x", false},
      {"NameNotUtf8", "n\xff", "x", false},
      {"TextNotUtf8", "t", "\xe9", false},
      {"TextWithNul", "t", std::string("a\0b", 3), false},
      {"TextWithEscape", "t", "a\x1b[0m", false},
      {"TextWithNonCharacter", "t", "a\xef\xbf\xbe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per row makes sure that the log entry required for a refusal comes from this row,
    // not an earlier one.
    logger.Clear();
    // libxml2-style parser messages go to stderr unless redirected, so an empty capture shows that
    // errors reach only the logger. Each capture must be ended before the next begins, as
    // GoogleTest allows one at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.addChildToNode(c.element, c.text, inner), c.accepted);
    void* attributeHolder = nullptr;
    // The holder has a valid name and hangs below the root, so it does not disturb the children of
    // inner that are queried after the loop.
    if (parser.addChildToNode("holder", "", root, attributeHolder)) {
      EXPECT_EQ(parser.addAttributeToNode(attributeHolder, c.element, c.text), c.accepted);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (!c.accepted) {
      EXPECT_FALSE(logger.entries().empty());
    }
  }
  EXPECT_FALSE(parser.addAttributeToNode(root, "xmlns:z", "urn:z"));  // declarations are not plain attributes
  // The xml prefix is predefined by the XML standard and needs no declaration, unlike p.
  EXPECT_TRUE(parser.addAttributeToNode(root, "xml:lang", "fr"));
  std::string document;
  ASSERT_TRUE(parser.getXMLString(document));
  XMLParser reread;
  // Loading the output again proves that the accepted additions, and the refused ones, left a
  // well-formed document.
  ASSERT_TRUE(reread.initWithXMLString(document)) << document;
  std::string value;
  ASSERT_TRUE(reread.stringValueForXQuery("/r/inner/plain", value));
  EXPECT_EQ(value, "text \xc3\xa9 \xf0\x9f\x99\x82\t\n");
  // local-name() ignores the namespace, so the query does not need the prefix p to be registered
  // with the parser.
  EXPECT_TRUE(reread.nodeExistsXQuery("/r/inner/*[local-name()='child']"));
  // All refused texts used the name t, so its absence shows that no refusal left an empty element
  // behind.
  EXPECT_FALSE(reread.nodeExistsXQuery("/r/inner/t"));
  // A detached node has nowhere to declare a prefix.
  void* detached = nullptr;
  EXPECT_FALSE(parser.createNodeWithNameAndValue("p:child", "x", detached));
}

// A file replaced by the writer keeps its mode when it is the writer's own; another user's file at the name is
// replaced by a fresh file of the writer's with the document mode, never rewritten under its owner's name.
TEST(XMLParserTest, RewrittenFileKeepsModeOnlyWhenItIsTheWritersOwn) {
  testsupport::Sandbox dir;
  ASSERT_FALSE(dir.folder().empty());
  const bool root = geteuid() == 0;
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  struct Case {
    const char* name;
    bool othersFile;
    // The mode expected after the rewrite. With a mask of 022 the other user's file ends as 0644,
    // with 077 as 0600.
    mode_t mode;
  };
  const Case cases[] = {
      {"the writer's own private file", false, 0600},
      {"another user's private file", true, 0644 & ~mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so other users run only the first case.
    if (c.othersFile && !root) continue;
    const std::string path = dir.folder() + "/" + (c.othersFile ? "theirs.xml" : "own.xml");
    std::ofstream(path) << "<old/>";
    // Both files start at 0600 whatever the umask is, so a different mode afterwards comes from
    // the writer.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (c.othersFile) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<new/>"));
    ASSERT_TRUE(parser.writeXMLToFilePathInUTF8(path, false));
    // lstat looks at the name itself, so a link left there would not pass for the written file.
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and leaves the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_NE(ReadFile(path).find("<new/>"), std::string::npos);
  }
  // Placed after the loop so that the writer's own file is still checked before the test is marked
  // as skipped.
  if (!root) GTEST_SKIP() << "another user's file needs root";
}

TEST(XMLParserTest, DocumentWithoutEncodingIsWrittenWithoutDeclaringOne) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r><a>1</a></r>"));
  std::string xml;
  ASSERT_TRUE(parser.getXMLString(xml));
  // The output is indented by two spaces and ends with a newline although the input has neither,
  // so a round trip does not preserve the text byte for byte.
  EXPECT_EQ(xml, "<?xml version=\"1.0\"?>\n<r>\n  <a>1</a>\n</r>\n");
}

}  // namespace
