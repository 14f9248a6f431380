/*
 * Converts between XML property-list text and PlistValue trees by way of a libxml2 document.
 * Reading parses the text into an xmlDoc, then ParseNode recurses from the top value, and one
 * rejected node fails the whole parse. Writing runs the other way: WriteNode recurses over the
 * value and hangs elements under a plist root, and the finished document is dumped to a string.
 * Both recursions count depth from 0 and give up past kMaxPropertyListDepth.
 */
#include "platform/property_list.h"
#include "platform/file_bytes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

PlistValue PlistValue::String(std::string text) {
  PlistValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}
PlistValue PlistValue::Integer(int64_t value) {
  PlistValue v;
  v.kind_ = Kind::kInteger;
  v.integer_ = value;
  return v;
}
PlistValue PlistValue::Real(double value) {
  PlistValue v;
  v.kind_ = Kind::kReal;
  v.real_ = value;
  return v;
}
PlistValue PlistValue::Boolean(bool value) {
  PlistValue v;
  v.kind_ = Kind::kBoolean;
  // Booleans share integer_ with integers, because boolean() tests that field for non-zero.
  v.integer_ = value ? 1 : 0;
  return v;
}
// Built as a string and then retagged, so text() returns it but IsString() is false and FindString
// passes it over. The text is not checked to be a date.
PlistValue PlistValue::Date(std::string iso8601) {
  PlistValue v = String(std::move(iso8601));
  v.kind_ = Kind::kDate;
  return v;
}
// Takes raw bytes, not base64: ParseNode decodes before calling this and WriteNode encodes on the
// way out.
PlistValue PlistValue::Data(std::string bytes) {
  PlistValue v = String(std::move(bytes));
  v.kind_ = Kind::kData;
  return v;
}
PlistValue PlistValue::MakeArray(Array items) {
  PlistValue v;
  v.kind_ = Kind::kArray;
  v.array_ = std::move(items);
  return v;
}
PlistValue PlistValue::MakeDictionary(Dictionary entries) {
  PlistValue v;
  v.kind_ = Kind::kDictionary;
  v.dictionary_ = std::move(entries);
  return v;
}

// A linear scan. The pointer leads into dictionary_, so a later Set that adds a key may leave it
// dangling.
const PlistValue* PlistValue::Find(const std::string& key) const {
  if (kind_ != Kind::kDictionary) return nullptr;
  for (const auto& [k, value] : dictionary_) {
    if (k == key) return &value;
  }
  return nullptr;
}

// An absent key and a value of another kind give the same nullopt; an integer is not converted to
// text.
std::optional<std::string> PlistValue::FindString(const std::string& key) const {
  const PlistValue* value = Find(key);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return value->text();
}

// Replacing in place keeps the key's position, and a new key goes to the end; this is what keeps
// keys unique and in document order. The kind is not changed here, so call it on a dictionary:
// Find ignores entries held by any other kind.
void PlistValue::Set(const std::string& key, PlistValue value) {
  for (auto& [k, existing] : dictionary_) {
    if (k == key) {
      existing = std::move(value);
      return;
    }
  }
  dictionary_.emplace_back(key, std::move(value));
}

namespace {

// Frees the document with its whole tree, so no xmlNode taken from it may be used after the DocPtr
// is gone.
struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// libxml2 returns a newly allocated copy, which is why it is freed here once the std::string holds
// the text. A null result becomes an empty string.
std::string NodeText(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

bool IsElement(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects 6 bits per character and emits a byte whenever 8 are ready. For "TQ==", T is 19 and Q
// is 16, so the buffer is 1232 with 12 bits; shifting right by 4 gives 77, the byte "M", and the 4
// spare bits are dropped. Older bits shifted off the top of the buffer have already been emitted.
std::string DecodeBase64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also finds the terminating NUL of the alphabet, so a NUL character must be kept out
    // or it would count as the value 64.
    const char* hit = c ? std::strchr(kBase64Alphabet, c) : nullptr;
    if (hit == nullptr) continue;  // whitespace, padding
    buffer = (buffer << 6) | static_cast<unsigned>(hit - kBase64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string EncodeBase64(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 on the left because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended over their neighbours' bits.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(n >> s) & 63]);
  }
  // One or two bytes remain, and padding fills the group to four characters: "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<PlistValue> ParseNode(xmlNode* node, int depth);

// Steps over the whitespace text and comments between elements. Accepts null and returns null at
// the end of the siblings, which ends the loops in ParseNode.
xmlNode* NextElement(xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

std::optional<PlistValue> ParseNode(xmlNode* node, int depth) {
  if (depth > kMaxPropertyListDepth) return std::nullopt;  // guards the recursion against hostile nesting
  if (IsElement(node, "string")) return PlistValue::String(NodeText(node));
  // Text without leading digits reads as 0, and a number out of range is clamped to the nearest
  // 64-bit limit.
  if (IsElement(node, "integer")) return PlistValue::Integer(std::strtoll(NodeText(node).c_str(), nullptr, 10));
  if (IsElement(node, "real")) return PlistValue::Real(std::strtod(NodeText(node).c_str(), nullptr));
  if (IsElement(node, "true")) return PlistValue::Boolean(true);
  if (IsElement(node, "false")) return PlistValue::Boolean(false);
  if (IsElement(node, "date")) return PlistValue::Date(NodeText(node));
  if (IsElement(node, "data")) return PlistValue::Data(DecodeBase64(NodeText(node)));
  if (IsElement(node, "array")) {
    PlistValue array = PlistValue::MakeArray();
    for (xmlNode* child = NextElement(node->children); child; child = NextElement(child->next)) {
      auto item = ParseNode(child, depth + 1);
      if (!item) return std::nullopt;
      array.Append(std::move(*item));
    }
    return array;
  }
  if (IsElement(node, "dict")) {
    PlistValue dict = PlistValue::MakeDictionary();
    // Children must alternate between a key and its value; a missing key or a missing value
    // rejects the document. For a repeated key, Set keeps the later value at the first one's
    // position.
    for (xmlNode* key = NextElement(node->children); key; key = NextElement(key->next)) {
      if (!IsElement(key, "key")) return std::nullopt;
      xmlNode* value = NextElement(key->next);
      if (value == nullptr) return std::nullopt;
      auto parsed = ParseNode(value, depth + 1);
      if (!parsed) return std::nullopt;
      dict.Set(NodeText(key), std::move(*parsed));
      // Moves on to the value, so that the loop's own step lands on the next key.
      key = value;
    }
    return dict;
  }
  return std::nullopt;
}

// Appends the value under parent. On false a partial tree stays attached, and WritePropertyList
// discards it with the document.
bool WriteNode(const PlistValue& value, xmlNode* parent, int depth) {
  if (depth > kMaxPropertyListDepth) return false;
  auto add = [parent](const char* name, const std::string& text) {
    xmlNode* node = xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
    // xmlNodeAddContent takes raw text, whereas the content argument of xmlNewChild expects
    // ampersands to be escaped already. Hence the node is made empty and filled afterwards.
    if (!text.empty()) xmlNodeAddContent(node, BAD_CAST text.c_str());
    return node;
  };
  switch (value.kind()) {
    case PlistValue::Kind::kString: add("string", value.text()); break;
    case PlistValue::Kind::kInteger: add("integer", std::to_string(value.integer())); break;
    case PlistValue::Kind::kReal: {
      char buffer[64];
      // 17 significant digits are enough to read the same double back; 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof(buffer), "%.17g", value.real());
      add("real", buffer);
      break;
    }
    case PlistValue::Kind::kBoolean: xmlNewChild(parent, nullptr, BAD_CAST(value.boolean() ? "true" : "false"), nullptr); break;
    case PlistValue::Kind::kDate: add("date", value.text()); break;
    case PlistValue::Kind::kData: add("data", EncodeBase64(value.text())); break;
    case PlistValue::Kind::kArray: {
      xmlNode* node = xmlNewChild(parent, nullptr, BAD_CAST "array", nullptr);
      for (const PlistValue& item : value.array()) {
        if (!WriteNode(item, node, depth + 1)) return false;
      }
      break;
    }
    case PlistValue::Kind::kDictionary: {
      xmlNode* node = xmlNewChild(parent, nullptr, BAD_CAST "dict", nullptr);
      for (const auto& [key, item] : value.dictionary()) {
        // Key and value become siblings, the pairing that ParseNode expects.
        xmlNode* k = xmlNewChild(node, nullptr, BAD_CAST "key", nullptr);
        xmlNodeAddContent(k, BAD_CAST key.c_str());
        if (!WriteNode(item, node, depth + 1)) return false;
      }
      break;
    }
  }
  return true;
}

}  // namespace

std::optional<PlistValue> ParsePropertyList(const std::string& xml) {
  if (xml.empty()) return std::nullopt;
  // The flags forbid network access and keep libxml2 from printing diagnostics, so malformed input
  // shows only as a null document.
  DocPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "plist.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return std::nullopt;
  // The plist wrapper is optional and does not count towards the depth. Only the first element
  // inside it is read.
  if (IsElement(root, "plist")) {
    xmlNode* value = NextElement(root->children);
    if (value == nullptr) return std::nullopt;
    return ParseNode(value, 0);
  }
  return ParseNode(root, 0);
}

std::optional<PlistValue> ReadPropertyListFile(const std::string& path) {
  std::string text;
  if (!ReadFileBytes(path, text)) return std::nullopt;
  return ParsePropertyList(text);
}

std::optional<std::string> WritePropertyList(const PlistValue& value) {
  DocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlCreateIntSubset(doc.get(), BAD_CAST "plist", BAD_CAST "-//Apple//DTD PLIST 1.0//EN",
                     BAD_CAST "http://www.apple.com/DTDs/PropertyList-1.0.dtd");
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "plist");
  xmlNewProp(root, BAD_CAST "version", BAD_CAST "1.0");
  // From here the document owns root, so the early return below frees it too.
  xmlDocSetRootElement(doc.get(), root);
  if (!WriteNode(value, root, 0)) return std::nullopt;
  xmlChar* out = nullptr;
  int size = 0;
  // libxml2 allocates the output buffer, which has to be released with xmlFree after the copy.
  xmlDocDumpFormatMemoryEnc(doc.get(), &out, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
  xmlFree(out);
  return text;
}

}  // namespace platform
