/*
 * Wraps one libxml2 document: loads it from a file or string, answers XPath queries, changes the
 * tree and writes it out. A query method checks that a document is loaded, then calls evaluate,
 * which copies libxml2's result into a Query that the method turns into strings or node handles.
 * Handles are raw pointers: the caller never frees them, and they are released with the parser or
 * the tree they sit in. Names and values for new nodes are checked before libxml2 gets them.
 */
#include "foundation/xml_parser.h"

#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>

#include "foundation/file_utils.h"
#include "platform/atomic_file_writer.h"
#include "platform/file_reading.h"
#include "platform/safe_open.h"

namespace QUILUtils {
namespace {

constexpr const char* kClassName = "XMLParser";
// Network access (external DTDs, entities) is never wanted; errors are reported through our log, not stderr.
// Names are not shared through a dictionary: a node moved out of the document into a created tree is freed with
// that tree, which must own all its strings.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;

// xmlInitParser sets up libxml2's global state, so call_once keeps parsers constructed on
// different threads from running it at the same time.
void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Borrows the string's buffer: the pointer is good only while `s` lives unchanged, and libxml2
// reads it up to the first zero byte.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

std::string FromXml(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// Text content of a node: all descendant text of an element, the value of an attribute.
bool StringValue(xmlNodePtr node, std::string& out) {
  // xmlNodeGetContent returns a fresh allocation, so it is copied and then released with xmlFree.
  // When it returns null, `out` keeps its old value.
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return false;
  out = FromXml(content);
  xmlFree(content);
  return true;
}

std::string NodeMarkup(xmlNodePtr node) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return std::string();
  // Level 0 and format 0 write the markup as it stands, with no added indentation.
  xmlNodeDump(buffer, node->doc, node, 0, 0);
  std::string text = FromXml(xmlBufferContent(buffer));
  xmlBufferFree(buffer);
  // libxml2 writes an attribute with the space that separates it from the tag name, so ' id="1"'
  // is cut to 'id="1"'.
  if (node->type == XML_ATTRIBUTE_NODE && !text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// The error record belongs to the context, so this must run before the context is freed; the text
// returned is a copy.
std::string LastParseError(xmlParserCtxtPtr ctxt) {
  const xmlError* error = ctxt ? xmlCtxtGetLastError(ctxt) : nullptr;
  if (error == nullptr || error->message == nullptr) return "unknown error";
  std::string text = error->message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + " (line " + std::to_string(error->line) + ")";
}

void CollectXPathError(void* user, xmlErrorPtr error) {
  auto* text = static_cast<std::string*>(user);
  // Only the first message is kept, since later ones find the text already filled. `user` is the
  // Query's error string, set up in evaluate.
  if (text->empty() && error != nullptr && error->message != nullptr) {
    *text = error->message;
    while (!text->empty() && text->back() == '\n') text->pop_back();
  }
}

// Decodes one UTF-8 sequence at `i`; false for a malformed, overlong or surrogate sequence.
bool NextCodePoint(const std::string& text, size_t& i, char32_t& point) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and is refused.
  char32_t minimum = 0;
  if (lead < 0x80) {
    point = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text fails here, before its missing bytes would be read.
  if (i + length > text.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
  // The index moves on only after every check has passed, so a failed call leaves `i` at the bad
  // lead byte.
  i += length;
  return true;
}

// True when the text is valid UTF-8 made only of characters XML 1.0 can carry.
bool IsXmlText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!NextCodePoint(text, i, c)) return false;
    // A zero byte isn't in the allowed set, so text that passes can go to libxml2 as a C string
    // without being cut short.
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!allowed) return false;
  }
  return true;
}

bool IsNCName(const std::string& name) {
  // IsXmlText runs first because xmlValidateNCName sees a C string and would judge only the part
  // before a zero byte. It returns 0 for a valid name, and the 0 argument allows no blanks around
  // it.
  return !name.empty() && IsXmlText(name) && xmlValidateNCName(X(name), 0) == 0;
}

// An element or attribute name as the document can carry it: an XML name without a colon, or "prefix:local"
// whose prefix is declared at `scope` (or above it). The namespace of a prefixed name comes back in `ns`.
bool ResolveName(const std::string& name, xmlNodePtr scope, std::string& local, xmlNsPtr& ns) {
  ns = nullptr;
  const size_t colon = name.find(':');
  if (colon == std::string::npos) {
    local = name;
    return IsNCName(name);
  }
  // The split is at the first colon, so "a:b:c" gives the local part "b:c", which fails the name
  // check below.
  const std::string prefix = name.substr(0, colon);
  local = name.substr(colon + 1);
  // Without a scope there is nowhere to look a prefix up, so a prefixed name is refused.
  if (!IsNCName(prefix) || !IsNCName(local) || scope == nullptr) return false;
  ns = xmlSearchNs(scope->doc, scope, X(prefix));
  return ns != nullptr;
}

// While alive, libxml2's messages on this thread go to the parser's log (WARN) instead of stderr.
class ErrorRoute {
 public:
  // The handlers in force are saved by the initializers before the body replaces them, and the
  // destructor puts them back. The object has to end on the thread that made it, because the
  // handlers are set per thread.
  explicit ErrorRoute(quil::AbstractLogger* logger)
      : logger_(logger),
        previousStructured_(xmlStructuredError),
        previousStructuredContext_(xmlStructuredErrorContext),
        previousGeneric_(xmlGenericError),
        previousGenericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(this, Structured);
    xmlSetGenericErrorFunc(this, Generic);
  }
  ~ErrorRoute() {
    xmlSetStructuredErrorFunc(previousStructuredContext_, previousStructured_);
    xmlSetGenericErrorFunc(previousGenericContext_, previousGeneric_);
  }
  // libxml2 holds `this` as the handlers' context, and a copy would restore the old handlers a
  // second time while the original was still in use.
  ErrorRoute(const ErrorRoute&) = delete;
  ErrorRoute& operator=(const ErrorRoute&) = delete;

 private:
  static void Structured(void* self, xmlErrorPtr error) {
    if (error != nullptr && error->message != nullptr) static_cast<ErrorRoute*>(self)->emit(error->message);
  }
  static void Generic(void* self, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // A message longer than 1023 bytes is cut; vsnprintf still ends it with a zero byte.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    static_cast<ErrorRoute*>(self)->emit(text);
  }
  void emit(std::string message) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // The message is passed as an argument, not as the format, so a percent sign quoted from the
    // document is printed as it is.
    if (!message.empty()) LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "libxml2: %s", message.c_str());
  }

  quil::AbstractLogger* logger_;
  xmlStructuredErrorFunc previousStructured_;
  void* previousStructuredContext_;
  xmlGenericErrorFunc previousGeneric_;
  void* previousGenericContext_;
};

// Follows the parent links upwards, starting with the node itself, until a node has no parent.
bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr node) {
  for (xmlNodePtr n = node; n != nullptr; n = n->parent) {
    if (n == candidate) return true;
  }
  return false;
}

// Appends without libxml2's merging of adjacent text nodes, which would free `child` behind its handle.
void AppendChild(xmlNodePtr parent, xmlNodePtr child) {
  // The child must already be detached, because its parent and sibling links are overwritten
  // without mending the place it came from.
  child->parent = parent;
  child->next = nullptr;
  // The old last child has to be read here, before parent->last is changed below.
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
  // A new node has no document until it is linked under one; the whole subtree is switched so that
  // its doc pointers agree with the tree around it.
  if (child->doc != parent->doc) xmlSetTreeDoc(child, parent->doc);
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  const platform::UniqueFd fd = platform::OpenForReading(path);
  // The size limit is the largest size_t, so in effect the file is read whole.
  return fd.valid() && platform::ReadAtMost(fd.get(), std::numeric_limits<size_t>::max(), data);
}

}  // namespace

struct XMLParser::NodeList {
  // Borrowed pointers: freeing the list leaves the nodes alone.
  std::vector<xmlNodePtr> nodes;
};

// One evaluated query: either a node set (namespace nodes left out, since libxml2 frees their copies with the
// result) or a single non-node value such as a number or string.
struct XMLParser::Query {
  bool failed = false;
  std::string error;
  std::vector<xmlNodePtr> nodes;
  bool scalar = false;
  std::string scalarValue;
  // A scalar counts as one result whatever its value, so "count(//a)" evaluating to 0 still gives
  // a count of 1.
  size_t count() const { return scalar ? 1 : nodes.size(); }
};

struct XMLParser::Owned {
  std::vector<xmlDocPtr> docs;
  std::vector<std::unique_ptr<NodeList>> lists;
  // A node stays listed here after it is linked into a tree, which is why the destructor has to
  // look at its parent.
  std::vector<xmlNodePtr> created;

  ~Owned() {
    lists.clear();
    // Created nodes that ended up in a tree go with that tree; free only the roots of detached trees, found
    // before any is freed.
    std::vector<xmlNodePtr> roots;
    // If B was created and put under created A, only A has no parent, and freeing A frees B too.
    // Freeing both would release B twice.
    for (xmlNodePtr node : created) {
      if (node->parent == nullptr) roots.push_back(node);
    }
    for (xmlNodePtr node : roots) xmlFreeNode(node);
    for (xmlDocPtr doc : docs) xmlFreeDoc(doc);
  }
};

XMLParser::XMLParser() : owned_(std::make_unique<Owned>()) { InitLibxml(); }

// Defined here because deleting Owned needs its full definition, which is above.
XMLParser::~XMLParser() = default;

// Returns true when there is no document, so callers leave at once on true. `second` is used as
// the format itself and must hold exactly one %s, for the query.
bool XMLParser::notInitialized(const char* second, const std::string& query) {
  if (doc_ != nullptr) return false;
  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "XML Not initialized");
  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, second, query.c_str());
  return true;
}

// The document is checked before the node, so with nothing loaded the first message is logged even
// for a null node. Beyond null the pointer isn't examined: the caller must pass a live handle of
// the right kind.
bool XMLParser::usableNode(void* node, const char* notInitializedMessage, const char* nullMessage) {
  if (doc_ == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "XML Not initialized");
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "%s", notInitializedMessage);
    return false;
  }
  if (node == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "%s", nullMessage);
    return false;
  }
  return true;
}

bool XMLParser::parse(const std::string& data, std::string& description) {
  // xmlCtxtReadMemory takes the length as an int, so a larger size would not survive the cast
  // below.
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    description = "document too large";
    return false;
  }
  ErrorRoute route(logger_);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) {
    description = "no memory for the parser";
    return false;
  }
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data.data(), static_cast<int>(data.size()), nullptr, nullptr, kParseOptions);
  const xmlError* error = xmlCtxtGetLastError(ctxt);
  // libxml2 can return a document and still report an error, for example for an undeclared
  // namespace prefix. That counts as failure here, while a warning does not.
  bool failed = doc == nullptr || (error != nullptr && error->level >= XML_ERR_ERROR);
  if (failed) description = LastParseError(ctxt);
  // A document is kept (and freed with the parser) even when an error came with it.
  if (doc != nullptr) owned_->docs.push_back(doc);
  xmlFreeParserCtxt(ctxt);
  // doc_ is set only on success, so after a failed parse the parser is still empty and may be
  // initialized again.
  if (!failed) doc_ = doc;
  return !failed;
}

bool XMLParser::initWithXMLPath(const std::string& path) {
  // A parser takes one document in its life: node handles point into it, and nothing here replaces
  // it once it is loaded.
  if (doc_ != nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName,
               "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string data;
  if (!ReadWholeFile(path, data)) {
    int error = errno;
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName,
               "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "Error Description %s", std::strerror(error));
    return false;
  }
  std::string description;
  if (!parse(data, description)) {
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "Error in initWithXMLPath %s", path.c_str());
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "Error Description %s", description.c_str());
    return false;
  }
  return true;
}

// Follows the same one-document rule as initWithXMLPath, but a parse failure is logged at DEBUG
// here and at WARN there.
bool XMLParser::initWithXMLString(const std::string& xml) {
  if (doc_ != nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName,
               "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  std::string description;
  if (!parse(xml, description)) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in initWithXMLString, error description - %s",
               description.c_str());
    return false;
  }
  return true;
}

bool XMLParser::getXMLString(std::string& out) {
  if (doc_ == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in getXMLString");
    return false;
  }
  ErrorRoute route(logger_);
  auto* doc = static_cast<xmlDocPtr>(doc_);
  xmlChar* bytes = nullptr;
  int size = 0;
  // A document that declares no encoding is written without a declaration (UTF-8 is XML's default); any
  // declared encoding is written as UTF-8 and declared so, while the document in memory keeps its own.
  xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, doc->encoding ? "UTF-8" : nullptr, 1);
  // A null buffer is how libxml2 reports that the dump failed; `out` is then left unchanged.
  if (bytes == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  xmlFree(bytes);
  return true;
}

bool XMLParser::writeXMLToFilePathInUTF8(const std::string& path, bool skipLinkCheck) {
  if (path.empty()) return false;
  if (!skipLinkCheck) {
    // A parent reported as a link ends the write. A link at the path itself is deleted first, so
    // the write goes on only when that deletion succeeds.
    const int linkType = FileUtils::CheckFileType(path, true);
    if (linkType == FileUtils::FILE_TYPE_PARENT_IS_LINK) return false;
    if (linkType == FileUtils::FILE_TYPE_IS_LINK && !FileUtils::DeleteFileAtPath(path, false, logger_)) return false;
  }
  std::string bytes;
  // The whole text is built before the writer is called, so a document that can't be serialized
  // writes nothing. A link deleted above stays deleted.
  if (doc_ == nullptr || !getXMLString(bytes)) return false;
  // A replaced file of the writer's own keeps its mode; anyone else's file at the name is replaced, not reused.
  return platform::WriteFileAtomically(path, bytes, 0644);
}

// Applies the same test to text that acceptNameAndValue applies to values, so a caller can find
// out beforehand whether a value would be refused.
bool XMLParser::CanCarryText(const std::string& text) { return IsXmlText(text); }

// The value is available as $name in every later query until it is replaced or cleared. It reaches
// XPath as string data, so quotes in it can't change the query.
void XMLParser::setQueryVariable(const std::string& name, const std::string& value) { variables_[name] = value; }

void XMLParser::clearQueryVariables() { variables_.clear(); }

std::string XMLParser::XPathLiteral(const std::string& value) {
  // XPath 1.0 strings have no escape character, so a value is wrapped in whichever quote it
  // doesn't contain.
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  if (value.find('"') == std::string::npos) return "\"" + value + "\"";
  // Both quote kinds: concatenate pieces split at each apostrophe, the apostrophes given in double quotes.
  std::string result = "concat(";
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t quote = value.find('\'', start);
    std::string piece = value.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
    // For a'b"c the loop yields concat('a', "'", 'b"c'). Empty pieces are left out, and `first`
    // still places the commas correctly when the value begins with an apostrophe.
    if (!piece.empty()) {
      result += (first ? "'" : ", '") + piece + "'";
      first = false;
    }
    if (quote == std::string::npos) break;
    result += first ? "\"'\"" : ", \"'\"";
    first = false;
    start = quote + 1;
  }
  // A value here holds both quote kinds, so concat() always gets at least the two arguments it needs.
  return result + ")";
}

std::unique_ptr<XMLParser::Query> XMLParser::evaluate(const std::string& query) {
  ErrorRoute route(logger_);
  auto result = std::make_unique<Query>();
  auto* doc = static_cast<xmlDocPtr>(doc_);
  // Callers must have checked that a document is loaded, as the query methods do through
  // notInitialized.
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    result->failed = true;
    result->error = "no memory for the query context";
    return result;
  }
  // Relative queries start at the document node, so "a/b" finds b under a root element named a.
  ctx->node = reinterpret_cast<xmlNodePtr>(doc);
  // Compile and evaluation errors go into this query's own error text through the callback, so the
  // two fields must be set before compiling.
  ctx->userData = &result->error;
  ctx->error = CollectXPathError;
  for (const auto& [name, value] : variables_) {
    // The context takes over each string object and frees it when it is freed itself.
    xmlXPathRegisterVariable(ctx, X(name), xmlXPathNewString(X(value)));
  }
  xmlXPathCompExprPtr compiled = xmlXPathCtxtCompile(ctx, X(query));
  xmlXPathObjectPtr object = compiled ? xmlXPathCompiledEval(compiled, ctx) : nullptr;
  if (object == nullptr) {
    result->failed = true;
    if (result->error.empty()) result->error = "invalid query";
  } else if (object->type == XPATH_NODESET) {
    // libxml2 may give an empty result as a null node set instead of one with no entries.
    if (object->nodesetval != nullptr) {
      for (int i = 0; i < object->nodesetval->nodeNr; ++i) {
        xmlNodePtr node = object->nodesetval->nodeTab[i];
        // The pointers lead into the document, not into the result, so they stay good after the
        // result object is freed below.
        if (node != nullptr && node->type != XML_NAMESPACE_DECL) result->nodes.push_back(node);
      }
    }
  } else {
    // Numbers and booleans become text by XPath's own rules: 3 gives "3" and a true comparison
    // gives "true".
    xmlChar* text = xmlXPathCastToString(object);
    result->scalar = true;
    result->scalarValue = FromXml(text);
    xmlFree(text);
  }
  if (object != nullptr) xmlXPathFreeObject(object);
  if (compiled != nullptr) xmlXPathFreeCompExpr(compiled);
  xmlXPathFreeContext(ctx);
  return result;
}

bool XMLParser::nodeExistsXQuery(const std::string& query) {
  if (notInitialized("Error in nodeExistsXQuery for query - %s", query)) return false;
  auto result = evaluate(query);
  // A query that fails and one that matches nothing both return false; only evaluate's result
  // tells them apart.
  if (result->failed || result->count() == 0) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Node count < 0 in nodeExistsXQuery for query - %s",
               query.c_str());
    return false;
  }
  return true;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& out) {
  if (notInitialized("Error in stringValueForXQuery for query - %s", query)) return false;
  auto result = evaluate(query);
  if (result->failed || result->count() == 0) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Node count < 0 in stringValueForXQuery for query - %s",
               query.c_str());
    return false;
  }
  if (result->scalar) {
    out = result->scalarValue;
    return true;
  }
  // Read into a local first, so `out` is changed only when the call succeeds. With several
  // matches, the first node in the result is used.
  std::string value;
  if (!StringValue(result->nodes[0], value)) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName,
               "Error is accessing property value in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  out = value;
  return true;
}

bool XMLParser::stringValueListForXQuery(const std::string& query, std::vector<std::string>& values, int* count) {
  if (count != nullptr) *count = 0;
  if (notInitialized("Error in stringValueListForXQuery - %s", query)) return false;
  auto result = evaluate(query);
  // Unlike stringValueForXQuery, only a failed query is an error here: no match returns true with
  // a count of 0.
  if (result->failed) {
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "stringValueListForXQuery - %s - error: %s", query.c_str(),
               result->error.c_str());
    return false;
  }
  int appended = 0;
  // Values are added after whatever the caller's vector already holds, and the count covers only
  // those added by this call.
  if (result->scalar) {
    values.push_back(result->scalarValue);
    appended = 1;
  }
  for (size_t i = 0; i < result->nodes.size(); ++i) {
    std::string value;
    if (!StringValue(result->nodes[i], value)) {
      LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "stringValueListForXQuery - %s - NULL at %d", query.c_str(),
                 static_cast<int>(i));
      // A node without content is skipped, so positions in `values` can fall behind positions in
      // the node set.
      continue;
    }
    values.push_back(std::move(value));
    ++appended;
  }
  if (count != nullptr) *count = appended;
  return true;
}

void* XMLParser::getNodeForXQuery(const std::string& query) {
  if (notInitialized("Error in getNodeForXQuery for query - %s", query)) return nullptr;
  auto result = evaluate(query);
  // A query giving a number or string has no nodes, so it returns null here even though it didn't
  // fail.
  if (result->failed || result->nodes.empty()) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Node count < 0 in getNodeForXQuery for query - %s",
               query.c_str());
    return nullptr;
  }
  return result->nodes[0];
}

void* XMLParser::getNodeListForXQuery(const std::string& query, int* count) {
  if (count != nullptr) *count = 0;
  if (notInitialized("Error in getNodeListForXQuery for query - %s", query)) return nullptr;
  auto result = evaluate(query);
  if (result->failed) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName,
               "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
               result->error.c_str());
    return nullptr;
  }
  if (result->nodes.empty()) return nullptr;
  auto list = std::make_unique<NodeList>();
  list->nodes = std::move(result->nodes);
  if (count != nullptr) *count = static_cast<int>(list->nodes.size());
  // The parser keeps every list until it is destroyed, so the caller never frees one. The list is
  // on the heap, and its address holds while this vector grows.
  owned_->lists.push_back(std::move(list));
  return owned_->lists.back().get();
}

void* XMLParser::getNodeAtIndexFromNodeList(void* nodeList, int index) {
  if (!usableNode(nodeList, "Error in getNodeAtIndexFromNodeList",
                  "Error in getNodeAtIndexFromNodeList, node list is null"))
    return nullptr;
  auto* list = static_cast<NodeList*>(nodeList);
  // The negative test must come before the cast, which would turn -1 into a huge index.
  if (index < 0 || static_cast<size_t>(index) >= list->nodes.size()) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in getNodeAtIndexFromNodeList, invalid index - %d ",
               index);
    return nullptr;
  }
  return list->nodes[static_cast<size_t>(index)];
}

bool XMLParser::getNodeXMLString(void* node, std::string& out) {
  if (!usableNode(node, "Error in getNodeXMLString", "Error in getNodeXMLString, node is null")) return false;
  auto* n = static_cast<xmlNodePtr>(node);
  // An attribute holds its value as child nodes, so it is refused explicitly and not treated like
  // an element.
  if (n->type == XML_ATTRIBUTE_NODE || n->children == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in getNodeXMLString, current node is null");
    return false;
  }
  // Returns the markup of the first child that isn't a comment, not of the node itself: for
  // <a><!--x--><b/></a> it is <b/>. Whitespace before <b/> would be a text node and would be
  // returned instead.
  for (xmlNodePtr child = n->children; child != nullptr; child = child->next) {
    if (child->type == XML_COMMENT_NODE) continue;
    ErrorRoute route(logger_);
    out = NodeMarkup(child);
    return true;
  }
  return false;
}

bool XMLParser::getXMLStringOfNode(void* node, std::string& out) {
  if (!usableNode(node, "Error invalid access in getNodeXMLStringOfNode",
                  "Error in getNodeXMLStringOfNode, node is null"))
    return false;
  // Here the node itself is written, tags included, where getNodeXMLString gives only a child.
  ErrorRoute route(logger_);
  out = NodeMarkup(static_cast<xmlNodePtr>(node));
  return true;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(void* node) {
  std::map<std::string, std::string> map;
  if (!usableNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return map;
  auto* n = static_cast<xmlNodePtr>(node);
  if (n->type == XML_ATTRIBUTE_NODE) return map;
  // Only element children have names; text and comments between them are skipped.
  for (xmlNodePtr child = n->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    std::string value;
    StringValue(child, value);
    // emplace keeps the first of several equal names: <r><a>1</a><a>2</a></r> gives a=1. The name
    // is the local part, without its prefix.
    map.emplace(FromXml(child->name), value);
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getMapOfNode(void* node) {
  std::map<std::string, std::string> map;
  if (!usableNode(node, "Error in getMapOfNode", "getMapOfNode ... node is null")) return map;
  auto* n = static_cast<xmlNodePtr>(node);
  // The result has at most one pair: the node's own name and its text, or for an attribute its
  // name and value.
  if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE) return map;
  std::string value;
  StringValue(n, value);
  map.emplace(FromXml(n->name), value);
  return map;
}

std::map<std::string, std::string> XMLParser::getAttrsMapOfNode(void* node) {
  std::map<std::string, std::string> map;
  if (!usableNode(node, "Error in getAttrsMapOfNode", "getAttrsMapOfNode ... node is null")) return map;
  auto* n = static_cast<xmlNodePtr>(node);
  if (n->type != XML_ELEMENT_NODE) return map;
  // Namespace declarations are kept apart by libxml2 and don't appear here. Names lack their
  // prefix, so of "id" and "x:id" only the first is kept.
  for (xmlAttrPtr attr = n->properties; attr != nullptr; attr = attr->next) {
    std::string value;
    StringValue(reinterpret_cast<xmlNodePtr>(attr), value);
    map.emplace(FromXml(attr->name), value);
  }
  return map;
}

bool XMLParser::getRootNode(void*& out) {
  if (doc_ == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in getRootNode");
    return false;
  }
  // True means only that a document is loaded: `out` is null if the root element has since been
  // moved into another tree.
  out = xmlDocGetRootElement(static_cast<xmlDocPtr>(doc_));
  return true;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value, void*& out) {
  // With no scope, a prefixed name is refused. The new element belongs to no tree until
  // addChildToNode places it.
  return createElement(name, value, nullptr, out);
}

// Refuses (and logs) a name the document cannot carry where it goes, and text XML 1.0 cannot carry.
bool XMLParser::acceptNameAndValue(const char* operation, const char* kind, const std::string& name,
                                   const std::string& value, void* scope, std::string& local, void*& ns) {
  xmlNsPtr found = nullptr;
  if (!ResolveName(name, static_cast<xmlNodePtr>(scope), local, found)) {
    // A name that isn't valid text is replaced in the log, so malformed bytes don't get into it.
    LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "Error in %s, \"%s\" is not an XML %s name here.", operation,
               IsXmlText(name) ? name.c_str() : "(not UTF-8 text)", kind);
    return false;
  }
  if (!IsXmlText(value)) {
    LogMessage(logger_, quil::QUIL_LOG_ERROR, kClassName, "Error in %s, the value of %s holds text XML cannot carry.",
               operation, name.c_str());
    return false;
  }
  ns = found;
  return true;
}

// `scope` is the element the new one will go under: a prefixed name is accepted only when that element (or one
// above it) declares the prefix.
bool XMLParser::createElement(const std::string& name, const std::string& value, void* scope, void*& out) {
  std::string local;
  void* ns = nullptr;
  if (!acceptNameAndValue("createNodeWithNameAndValue", "element", name, value, scope, local, ns)) return false;
  ErrorRoute route(logger_);
  xmlNodePtr node = xmlNewNode(static_cast<xmlNsPtr>(ns), X(local));
  if (node == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  // An empty value adds no text node, so the element is written as <a/>.
  if (!value.empty()) {
    // The text is stored raw and escaped only when written out, so "a&b" is passed as it is and
    // appears as "a&amp;b".
    xmlNodePtr text = xmlNewText(X(value));
    if (text != nullptr) AppendChild(node, text);
  }
  // Recorded before anyone can link it, so a node that is never placed is still freed with the
  // parser.
  owned_->created.push_back(node);
  out = node;
  return true;
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value, void* parent) {
  void* ignored = nullptr;
  return addChildToNode(name, value, parent, ignored);
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value, void* parent, void*& out) {
  if (parent == nullptr || static_cast<xmlNodePtr>(parent)->type != XML_ELEMENT_NODE) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in addChildToNode, node is null!");
    return false;
  }
  void* child = nullptr;
  // The parent serves as the scope, so a prefix declared on it or above it can be used in the
  // child's name.
  if (!createElement(name, value, parent, child)) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  AppendChild(static_cast<xmlNodePtr>(parent), static_cast<xmlNodePtr>(child));
  out = child;
  return true;
}

bool XMLParser::addChildToNode(void* child, void* parent) {
  if (child == nullptr || parent == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  auto* c = static_cast<xmlNodePtr>(child);
  auto* p = static_cast<xmlNodePtr>(parent);
  // A node cannot go under itself or its own descendant, and attributes are not children.
  if (p->type != XML_ELEMENT_NODE || c->type == XML_ATTRIBUTE_NODE || c->type == XML_DOCUMENT_NODE ||
      IsAncestorOrSelf(c, p)) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in addChildToNode, node cannot be moved there!");
    return false;
  }
  // Unlinking first mends the links of the old parent and siblings, which AppendChild would leave
  // pointing at the moved node. The node is moved, not copied, so its handle stays good.
  xmlUnlinkNode(c);
  AppendChild(p, c);
  return true;
}

bool XMLParser::addAttributeToNode(void* node, const std::string& name, const std::string& value) {
  if (node == nullptr || static_cast<xmlNodePtr>(node)->type != XML_ELEMENT_NODE) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Error in addAttributeToNode, node is null!");
    return false;
  }
  auto* element = static_cast<xmlNodePtr>(node);
  std::string local;
  void* ns = nullptr;
  if (!acceptNameAndValue("addAttributeToNode", "attribute", name, value, element, local, ns)) return false;
  ErrorRoute route(logger_);
  // An attribute with the same name and namespace gets the new value; a second one is not added.
  return xmlSetNsProp(element, static_cast<xmlNsPtr>(ns), X(local), X(value)) != nullptr;
}

}  // namespace QUILUtils
