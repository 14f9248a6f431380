/*
 * Checks the names of a product, then makes its folders and writes its two files, each step
 * starting from the descriptor the step before it opened. The walk goes from opt to Contents to
 * MacOS, and paths as text serve only for opening opt and for error messages. The first failure
 * ends the install with the error set, and nothing already made is removed.
 */
#include "testsupport/libraries/product_install/product_install.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/atomic_file_writer.h"
#include "platform/descriptor_walk.h"

namespace stand_in_product {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kRecordMode = 0644;
constexpr char kProgram[] = "#!/bin/sh\n# The stand-in product of the local runs.\nexit 0\n";

bool IsComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// "a/b c/d": each component a plain name.
bool IsRelativeFolder(const std::string& folder) {
  std::istringstream parts(folder);
  std::string part;
  bool any = false;
  // An empty part fails IsComponent, which refuses "/a" and "a//b". For "a/" getline yields just
  // "a", so the ending slash needs its own check below.
  while (std::getline(parts, part, '/')) {
    if (!IsComponent(part)) return false;
    any = true;
  }
  return any && folder.back() != '/';
}

bool Fail(std::string& error, const std::string& what) {
  // Reads errno, so it must be called before anything else can change it.
  error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool InstallProduct(const ProductInstall& install, std::string& error) {
  if (!IsRelativeFolder(install.folder) || !IsComponent(install.product) || install.version.empty()) {
    error = "no product folder, name or version";
    return false;
  }
  const std::string opt = install.root + "/opt";
  const platform::UniqueFd optFolder = platform::OpenFolder(opt);
  if (!optFolder.valid()) return Fail(error, opt);
  const std::string contentsPath = install.folder + "/" + install.product + ".app/Contents";
  const platform::UniqueFd contents = platform::MakeFoldersAt(optFolder.get(), contentsPath, kFolderMode);
  if (!contents.valid()) return Fail(error, opt + "/" + contentsPath);
  const platform::UniqueFd program = platform::MakeFoldersAt(contents.get(), "MacOS", kFolderMode);
  if (!program.valid()) return Fail(error, opt + "/" + contentsPath + "/MacOS");
  if (!platform::WriteFileAtomicallyAt(program.get(), install.product, kProgram, kProgramMode, &error)) return false;
  const std::string record = "<product><name>" + install.product + "</name><version>" + install.version +
                             "</version></product>\n";
  // Written last, so in a new install the version record appears only once the program is in
  // place.
  return platform::WriteFileAtomicallyAt(contents.get(), kProductVersionRecord, record, kRecordMode, &error);
}

}  // namespace stand_in_product
