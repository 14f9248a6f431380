// make-payload: builds the payload folder that `local-services --payload` serves as the package service, from a
// folder of packages:
//
//   make-payload --packages DIR --out DIR [--base-url URL] [--add PACKAGE/PATH=FILE]...
//
// DIR/payload.xml names the packages, in order:
//
//   <payload>
//     <package name="LMBRIX" version="5.3.0.48" application="LMBRIX" segmentSize="65536"/>
//     <package name="LMDEMO" version="1.0.0"/>
//   </payload>
//
// Each package's contents are the files below DIR/<name>/ (regular files with their modes, and symbolic links),
// plus every --add, which puts FILE into the package at PATH (in place of a file there). For each package the
// output holds, below OUT/<name>/: <name>.zip (the contents), <name>.xml (its MD5 segment signature file, segments
// of segmentSize bytes, 65536 by default) and manifest.xml (one ZIP asset with an extract action, its file and
// signature at absolute URLs below the base URL). OUT/applications.xml lists every package that names an
// application under that application, in order, with the ZIP's size, the version and its manifest's address
// relative to the download base (the base URL). The base URL is the address the services will answer at
// (https://127.0.0.1:<the build's LOCAL port> by default). Earlier output of a package is replaced.
//
// Exit 0 when the payload is complete; 2 on a bad argument; 1 when the packages cannot be read or the payload
// cannot be written, with the reason on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "package_manager/asset_download_manager.h"
#include "package_manager/validator_base.h"
#include "package_manager/validator_factory.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using morva::PackageDownloadManager::AssetDownloadManager;

constexpr char kName[] = "make-payload";
constexpr char kUsage[] = "usage: make-payload --packages DIR --out DIR [--base-url URL] [--add PACKAGE/PATH=FILE]...";
constexpr char kDescription[] = "payload.xml";
constexpr char kServicePrefix[] = "/packages/";
constexpr uint32_t kDefaultSegmentSize = 65536;

struct Package {
  std::string name;
  std::string version;
  std::string application;  // "" when the applications list does not name it
  uint32_t segmentSize = kDefaultSegmentSize;
  std::map<std::string, fs::path> additions;  // path in the package -> file to put there
  uint64_t zipSize = 0;
};

// A failure with its reason, for standard error.
struct Failed {
  std::string reason;
};

// A name that makes one path component and one URL segment as it is.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return name != "." && name != "..";
}

// A path inside a package: relative, "/"-separated, no empty, "." or ".." component.
bool IsInsidePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::vector<Package> ReadDescription(const fs::path& folder) {
  QUILUtils::XMLParser xml;
  const fs::path description = folder / kDescription;
  if (!xml.initWithXMLPath(description.string())) throw Failed{"cannot read " + description.string()};
  int count = 0;
  void* list = xml.getNodeListForXQuery("/payload/package", &count);
  if (list == nullptr || count == 0) throw Failed{description.string() + " names no package"};
  std::vector<Package> packages;
  for (int i = 0; i < count; ++i) {
    std::map<std::string, std::string> attributes = xml.getAttrsMapOfNode(xml.getNodeAtIndexFromNodeList(list, i));
    Package package;
    package.name = attributes["name"];
    package.version = attributes["version"];
    package.application = attributes["application"];
    const std::string where = description.string() + ", package " + std::to_string(i + 1) + ": ";
    if (!IsPlainName(package.name)) throw Failed{where + "no usable name \"" + package.name + "\""};
    if (package.version.empty()) throw Failed{where + "no version"};
    for (const Package& earlier : packages) {
      if (earlier.name == package.name) throw Failed{where + package.name + " is named twice"};
    }
    if (!attributes["segmentSize"].empty()) {
      const std::string& text = attributes["segmentSize"];
      const unsigned long long size = text.find_first_not_of("0123456789") == std::string::npos && text.size() < 12
                                          ? std::stoull(text)
                                          : 0;
      if (size < AssetDownloadManager::kMinSegmentSize || size > AssetDownloadManager::kMaxSegmentSize) {
        throw Failed{where + "segmentSize " + text + " is outside " +
                     std::to_string(AssetDownloadManager::kMinSegmentSize) + " to " +
                     std::to_string(AssetDownloadManager::kMaxSegmentSize)};
      }
      package.segmentSize = static_cast<uint32_t>(size);
    }
    packages.push_back(std::move(package));
  }
  return packages;
}

// The entries of the package's folder (when there is one) and its additions, sorted by name.
std::vector<ziptest::Entry> Contents(const fs::path& folder, const Package& package) {
  std::map<std::string, ziptest::Entry> entries;
  const fs::path top = folder / package.name;
  std::error_code error;
  if (fs::is_directory(top, error)) {
    fs::recursive_directory_iterator it(top, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path& path = it->path();
      const std::string name = path.lexically_relative(top).generic_string();
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0) throw Failed{"cannot read " + path.string()};
      if (S_ISLNK(info.st_mode)) {
        entries.insert_or_assign(name, ziptest::Entry(name, fs::read_symlink(path).string(), S_IFLNK | 0777));
      } else if (S_ISREG(info.st_mode)) {
        entries.insert_or_assign(name, ziptest::Entry(name, testsupport::ReadFile(path.string()),
                                                      S_IFREG | (info.st_mode & 0777)));
      } else if (!S_ISDIR(info.st_mode)) {
        throw Failed{path.string() + " is no file, folder or link"};
      }
    }
    if (error) throw Failed{"cannot read " + top.string() + ": " + error.message()};
  }
  for (const auto& [name, file] : package.additions) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw Failed{"no file to add at " + file.string()};
    entries.insert_or_assign(name, ziptest::Entry(name, testsupport::ReadFile(file.string()),
                                                  S_IFREG | (info.st_mode & 0777)));
  }
  if (entries.empty()) throw Failed{"package " + package.name + " has no contents"};
  std::vector<ziptest::Entry> sorted;
  for (auto& [name, entry] : entries) sorted.push_back(std::move(entry));
  return sorted;
}

std::string Manifest(const std::string& packageUrl, const Package& package) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<manifest>\n"
         "  <version>1.0</version>\n"
         "  <asset_list>\n"
         "    <asset>\n"
         "      <asset_type>ZIP</asset_type>\n"
         "      <validation_data>" + StringUtils::XmlEscaped(packageUrl + package.name + ".xml") + "</validation_data>\n"
         "      <asset_path>" + StringUtils::XmlEscaped(packageUrl + package.name + ".zip") + "</asset_path>\n"
         "      <sequence_no>1</sequence_no>\n"
         "      <asset_size>" + std::to_string(package.zipSize) + "</asset_size>\n"
         "      <actions>\n"
         "        <action><name>extract</name><type>extract</type><sequence_no>1</sequence_no></action>\n"
         "      </actions>\n"
         "    </asset>\n"
         "  </asset_list>\n"
         "</manifest>\n";
}

std::string ApplicationsList(const std::string& baseUrl, const std::vector<Package>& packages) {
  std::vector<std::string> applications;
  for (const Package& package : packages) {
    if (!package.application.empty() &&
        std::find(applications.begin(), applications.end(), package.application) == applications.end()) {
      applications.push_back(package.application);
    }
  }
  std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>\n  <cdn><secure>" +
                     StringUtils::XmlEscaped(baseUrl) + "</secure></cdn>\n";
  for (const std::string& application : applications) {
    std::string version;
    std::string entries;
    for (const Package& package : packages) {
      if (package.application != application) continue;
      if (version.empty()) version = package.version;
      entries += "      <package><assetSize>" + std::to_string(package.zipSize) + "</assetSize><version>" +
                 StringUtils::XmlEscaped(package.version) + "</version><manifestUrl>" + kServicePrefix + package.name +
                 "/manifest.xml</manifestUrl></package>\n";
    }
    list += "  <application>\n    <name>" + StringUtils::XmlEscaped(application) + "</name>\n    <version>" +
            StringUtils::XmlEscaped(version) + "</version>\n    <packageSets><packageSet><packages>\n" + entries +
            "    </packages></packageSet></packageSets>\n  </application>\n";
  }
  return list + "</applications>\n";
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw Failed{"cannot write " + path.string()};
}

void Build(const fs::path& folder, const fs::path& out, const std::string& baseUrl,
           const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<Package> packages = ReadDescription(folder);
  for (const auto& [target, file] : additions) {
    const size_t slash = target.find('/');
    const std::string name = target.substr(0, slash);
    auto package = std::find_if(packages.begin(), packages.end(), [&](const Package& p) { return p.name == name; });
    if (package == packages.end()) throw Failed{"--add names no package of the payload: " + target};
    package->additions[target.substr(slash + 1)] = file;
  }
  std::error_code error;
  for (Package& package : packages) {
    const fs::path target = out / package.name;
    fs::remove_all(target, error);
    if (error || !fs::create_directories(target, error)) throw Failed{"cannot make " + target.string()};
    const fs::path zip = target / (package.name + ".zip");
    const fs::path signature = target / (package.name + ".xml");
    if (!ziptest::WriteZip(zip.string(), Contents(folder, package))) throw Failed{"cannot write " + zip.string()};
    std::unique_ptr<morva::PackageDownloadManager::ValidatorBase> validator =
        morva::PackageDownloadManager::ValidatorFactory().createFromType("TYPE1");
    if (!validator || !validator->createSignatureFile(zip.string(), signature.string(), package.segmentSize)) {
      throw Failed{"cannot write " + signature.string()};
    }
    package.zipSize = fs::file_size(zip, error);
    if (error) throw Failed{"cannot read " + zip.string()};
    WriteText(target / "manifest.xml", Manifest(baseUrl + kServicePrefix + package.name + "/", package));
  }
  WriteText(out / "applications.xml", ApplicationsList(baseUrl, packages));
}

int BadArgument(const std::string& reason) {
  std::cerr << kName << ": " << reason << "\n" << kUsage << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string packages;
  std::string out;
  std::string baseUrl = MAKE_PAYLOAD_DEFAULT_BASE_URL;
  std::vector<std::pair<std::string, std::string>> additions;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << std::endl;
      return 0;
    }
    if (argument != "--packages" && argument != "--out" && argument != "--base-url" && argument != "--add") {
      return BadArgument("unknown argument \"" + argument + "\"");
    }
    if (i + 1 == argc || argv[i + 1][0] == '\0') return BadArgument(argument + " needs a value");
    const std::string value = argv[++i];
    if (argument == "--packages") {
      packages = value;
    } else if (argument == "--out") {
      out = value;
    } else if (argument == "--base-url") {
      if ((value.rfind("https://", 0) != 0 && value.rfind("http://", 0) != 0) || value.back() == '/') {
        return BadArgument("--base-url takes a scheme and a host without a trailing \"/\", not \"" + value + "\"");
      }
      baseUrl = value;
    } else {
      const size_t equals = value.find('=');
      const std::string target = value.substr(0, equals);
      const size_t slash = target.find('/');
      if (equals == std::string::npos || equals + 1 == value.size() || slash == std::string::npos ||
          !IsInsidePath(target.substr(slash + 1))) {
        return BadArgument("--add takes PACKAGE/PATH=FILE, not \"" + value + "\"");
      }
      additions.emplace_back(target, value.substr(equals + 1));
    }
  }
  if (packages.empty() || out.empty()) return BadArgument("--packages and --out are needed");
  try {
    Build(packages, out, baseUrl, additions);
  } catch (const Failed& failed) {
    std::cerr << kName << ": " << failed.reason << std::endl;
    return 1;
  }
  return 0;
}
