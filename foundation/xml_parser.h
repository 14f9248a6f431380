// One XML document in memory (libxml2): load from a file or a string, look values and nodes up with XPath queries
// evaluated against the whole document, turn nodes into string maps, build elements and attributes, and serialise
// pretty-printed UTF-8.
//
// Queries that carry an outside value (an id, a product code) never splice it raw: bind it with
// setQueryVariable and write "$name" in the query, or quote it with XPathLiteral.
//
// Ownership: node and node-list handles are opaque and stay valid until the parser is destroyed; callers never
// release them. Nodes created by the parser and not attached to its document are freed with the parser.
// Thread rules: one thread at a time per parser; different parsers are independent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_route.h"

namespace QUILUtils {

class XMLParser {
 public:
  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Messages go to this logger when set (not owned), else through the library log route.
  void setLogger(quil::AbstractLogger* logger) { logger_ = logger; }

  bool initWithXMLPath(const std::string& path);
  bool initWithXMLString(const std::string& xml);
  bool isInitialized() const { return doc_ != nullptr; }

  // Atomic write (temporary file, then rename). Unless skipLinkCheck, a symbolic link among the parent folders
  // refuses the write and a link at the path itself is removed first.
  bool writeXMLToFilePathInUTF8(const std::string& path, bool skipLinkCheck);
  bool getXMLString(std::string& out);

  // Outside values for queries: "$name" in a query reads the bound string. Bindings last until changed.
  void setQueryVariable(const std::string& name, const std::string& value);
  void clearQueryVariables();
  // An XPath string literal that denotes `value` exactly, quotes included ('a', "it's", or concat(...)).
  static std::string XPathLiteral(const std::string& value);
  // True when the text is valid UTF-8 made only of characters XML 1.0 can carry (what an element's text or an
  // attribute's value may hold).
  static bool CanCarryText(const std::string& text);

  bool nodeExistsXQuery(const std::string& query);
  bool stringValueForXQuery(const std::string& query, std::string& out);
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& values, int* count);
  void* getNodeForXQuery(const std::string& query);
  void* getNodeListForXQuery(const std::string& query, int* count);
  void* getNodeAtIndexFromNodeList(void* nodeList, int index);

  bool getNodeXMLString(void* node, std::string& out);
  bool getXMLStringOfNode(void* node, std::string& out);
  std::map<std::string, std::string> getMapFromNode(void* node);
  std::map<std::string, std::string> getMapOfNode(void* node);
  std::map<std::string, std::string> getAttrsMapOfNode(void* node);

  bool getRootNode(void*& out);
  // Names must be XML names over UTF-8 text, without a colon unless the prefix is declared where the node goes;
  // values must be text XML 1.0 can carry. Anything else is refused and logged, never written altered.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value, void*& out);
  bool addChildToNode(const std::string& name, const std::string& value, void* parent);
  bool addChildToNode(const std::string& name, const std::string& value, void* parent, void*& out);
  bool addChildToNode(void* child, void* parent);
  // An existing attribute of the same name is replaced.
  bool addAttributeToNode(void* node, const std::string& name, const std::string& value);

 private:
  struct Query;
  struct NodeList;
  struct Owned;

  // Parses into the document; false with the parser's description of the first error.
  bool parse(const std::string& data, std::string& description);
  bool notInitialized(const char* second, const std::string& query);
  // True when a document is held and the handle is not null; logs which is missing otherwise.
  bool usableNode(void* node, const char* notInitializedMessage, const char* nullMessage);
  std::unique_ptr<Query> evaluate(const std::string& query);
  bool createElement(const std::string& name, const std::string& value, void* scope, void*& out);
  bool acceptNameAndValue(const char* operation, const char* kind, const std::string& name, const std::string& value,
                          void* scope, std::string& local, void*& ns);

  quil::AbstractLogger* logger_ = nullptr;
  std::unique_ptr<Owned> owned_;
  void* doc_ = nullptr;  // xmlDocPtr, owned through owned_
  std::map<std::string, std::string> variables_;
};

}  // namespace QUILUtils
