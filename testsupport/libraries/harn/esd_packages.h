// The product installer library stand-in's reading of the installer's own media (ESD): the desktop packages that
// "<base>/packages/ApplicationInfo.xml" names, each a ZIP with its MD5 segment signature file below
// "<base>/packages/<name>/":
//
//   <application><version>9.1.0</version>...
//     <esdPackages><package name="Lumera" into="desktop-app|desktop-common|autostart"/>...</esdPackages>
//   </application>
//
// Thread rules: stateless; any thread, several at once.
#pragma once

#include <string>
#include <vector>

namespace harn_stand_in {

struct EsdPackage {
  std::string name;
  std::string into;     // where it goes (see FolderFor)
  std::string zip;      // <base>/packages/<name>/<name>.zip
  std::string signature;  // <base>/packages/<name>/<name>.xml
};

struct EsdMedia {
  std::string version;               // the description's <version>
  std::vector<EsdPackage> packages;  // in order; empty when it names none
};

// What the media's description names; nothing when there is none.
EsdMedia ReadEsdMedia(const std::string& base);

// The folder below `root` a package's contents go into; "" for an unknown kind:
//   desktop-app     <root>/opt/Utilities/Morva Lumera/MLM
//   desktop-common  <root>/var/lib/Morva/Morva Desktop Common
//   autostart       <root>/etc/xdg/autostart
std::string FolderFor(const std::string& root, const std::string& into);

// "" when every segment of the file has the MD5 digest its signature file gives (and their count and sizes
// match), else what does not.
std::string CheckSegments(const std::string& file, const std::string& signature);

// Extracts the ZIP into the folder with the installer's extractor (foundation/unzip_handler.h: modes kept, set-id
// bits dropped, entries that would leave the folder refused, CRCs checked). "" on success, else why not.
std::string ExtractZip(const std::string& zip, const std::string& folder);

}  // namespace harn_stand_in
