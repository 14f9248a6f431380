/*
 * Reads which packages an installation medium offers, maps a package's kind to its target folder,
 * checks a package file against MD5 digests and extracts it. ReadEsdMedia builds the ZIP and
 * signature paths that CheckSegments and ExtractZip take. The functions share no state and do not
 * call each other, so their order is up to the caller. An empty result means success from
 * CheckSegments and ExtractZip, but an unknown kind from FolderFor.
 */
#include "testsupport/libraries/harn/esd_packages.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "foundation/unzip_handler.h"

namespace harn_stand_in {
namespace {

constexpr char kDescription[] = "/packages/ApplicationInfo.xml";
constexpr char kPackagesFolder[] = "/packages/";
constexpr char kAlgorithm[] = "TYPE1";
// 64 MiB. The signature file chooses the segment size and a buffer of that size is allocated, so
// this bounds the memory.
constexpr unsigned kMaxSegmentSize = 64u << 20;
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

bool Named(xmlNodePtr node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

xmlNodePtr Child(xmlNodePtr parent, const char* name) {
  // A null parent gives null, so lookups can be nested without a check at each level.
  for (xmlNodePtr node = parent == nullptr ? nullptr : parent->children; node != nullptr; node = node->next) {
    if (Named(node, name)) return node;
  }
  return nullptr;
}

std::string Text(xmlNodePtr node) {
  if (node == nullptr) return "";
  // libxml2 returns a new string that the caller must free, hence the copy before xmlFree.
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return "";
  std::string text = reinterpret_cast<const char*>(content);
  xmlFree(content);
  return text;
}

std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return "";
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

// A name that stays one path component.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string Md5Hex(const unsigned char* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // High half first: the byte 0xa7 becomes "a7". The digits are lowercase and later compared
    // exactly, so the signature file must use lowercase too.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

EsdMedia ReadEsdMedia(const std::string& base) {
  EsdMedia media;
  if (base.empty()) return media;
  xmlDocPtr document = xmlReadFile((base + kDescription).c_str(), nullptr, kParseOptions);
  if (document == nullptr) return media;
  media.version = Text(Child(xmlDocGetRootElement(document), "version"));
  xmlNodePtr list = Child(xmlDocGetRootElement(document), "esdPackages");
  for (xmlNodePtr node = list == nullptr ? nullptr : list->children; node != nullptr; node = node->next) {
    if (!Named(node, "package")) continue;
    EsdPackage package;
    package.name = Attribute(node, "name");
    package.into = Attribute(node, "into");
    // The name becomes both a folder and a file name, so one with a slash or ".." could point
    // outside the packages folder. Such a package is left out and the rest are still read.
    if (!PlainName(package.name)) continue;
    const std::string folder = base + kPackagesFolder + package.name + "/";
    package.zip = folder + package.name + ".zip";
    package.signature = folder + package.name + ".xml";
    media.packages.push_back(package);
  }
  xmlFreeDoc(document);
  return media;
}

std::string FolderFor(const std::string& root, const std::string& into) {
  if (into == "desktop-app") return root + "/opt/Utilities/Morva Lumera/MLM";
  if (into == "desktop-common") return root + "/var/lib/Morva/Morva Desktop Common";
  if (into == "autostart") return root + "/etc/xdg/autostart";
  return "";
}

std::string CheckSegments(const std::string& file, const std::string& signature) {
  xmlDocPtr document = xmlReadFile(signature.c_str(), nullptr, kParseOptions);
  if (document == nullptr) return "no readable signature file " + signature;
  xmlNodePtr root = xmlDocGetRootElement(document);
  const std::string algorithm = Text(Child(root, "algorithm"));
  // Missing or non-numeric text gives 0, which the size check below refuses.
  const unsigned long segmentSize = std::strtoul(Text(Child(root, "segmentSize")).c_str(), nullptr, 10);
  std::map<unsigned long, std::string> expected;
  for (xmlNodePtr node = Child(Child(root, "segments"), "segment"); node != nullptr; node = node->next) {
    // A repeated segment number overwrites the earlier entry. Numbers 1, 2, 2 with a segmentCount
    // of 3 leave two entries, and the count check fails.
    if (Named(node, "segment")) expected[std::strtoul(Attribute(node, "segmentNumber").c_str(), nullptr, 10)] = Text(node);
  }
  const unsigned long count = std::strtoul(Text(Child(root, "segmentCount")).c_str(), nullptr, 10);
  // All values are copied out by now, so the early returns below have nothing to free.
  xmlFreeDoc(document);
  if (algorithm != kAlgorithm) return "signature file " + signature + " is not of the MD5 segment kind";
  if (segmentSize == 0 || segmentSize > kMaxSegmentSize) return "signature file " + signature + " has no segment size";
  if (expected.size() != count) return "signature file " + signature + " lists another number of segments";

  std::ifstream data(file, std::ios::binary);
  if (!data) return "no readable package " + file;
  std::vector<unsigned char> buffer(segmentSize);
  unsigned long number = 0;
  for (;;) {
    data.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(segmentSize));
    // The last read may be short and set the stream's fail state; gcount still tells how many
    // bytes arrived. With a segment size of 4, a 10-byte file gives segments of 4, 4 and 2 bytes,
    // while an 8-byte file gives two full ones and then an empty read that ends the loop.
    const size_t read = static_cast<size_t>(data.gcount());
    if (read == 0) break;
    ++number;
    // Segments are counted from 1, so the signature file must number them from 1 without gaps.
    const auto found = expected.find(number);
    if (found == expected.end()) return file + " is longer than its signature file says";
    if (Md5Hex(buffer.data(), read) != found->second) {
      return "segment " + std::to_string(number) + " of " + file + " does not match its signature";
    }
    if (read < segmentSize) break;
  }
  // Catches a file that ends early, even when every segment it does have matched.
  if (number != count) return file + " is shorter than its signature file says";
  return "";
}

// The MD5 segments are not looked at here; a caller that wants them verified runs CheckSegments on
// the same file first.
std::string ExtractZip(const std::string& zip, const std::string& folder) {
  // The installer's own extractor: entries that leave the folder refused, modes kept without set-id bits, every
  // entry's CRC and size checked, large entries inflated in large pieces.
  UnzipHandler handler;
  if (!handler.unzip(zip.c_str(), folder.c_str(), false, UnzipHandler::kEntryMode)) {
    return "cannot extract " + zip + " into " + folder;
  }
  return "";
}

}  // namespace harn_stand_in
