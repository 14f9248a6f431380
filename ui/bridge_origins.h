// Which pages get the page bridge: a main frame loaded from a file inside one of the admitted folders (the running
// bundle's Contents/Resources) or from one of the admitted origins (scheme, host and port of every address in the
// service-host table; loopback ones exist only in builds with the local service environment). Any other page gets
// no bridge object, and what it posts is dropped.
//
// Origins compare as browsers write them: scheme and host lower-cased, the default port (80, 443) left out, IPv6
// hosts in brackets. File URLs compare by their decoded, normalised path, a folder admitting what lies below it.
//
// Thread rules: any thread. The installed set (tests) is guarded; BridgeOrigins values are plain data.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ui {

class BridgeOrigins {
 public:
  // The installer's set: the bundle's resources folder and the addresses of the bundle's service-host table.
  static BridgeOrigins ForInstaller();

  // An absolute folder whose files (at any depth) are admitted.
  void AdmitFolder(const std::string& folder);
  // A base address "scheme://host[:port]" (http or https); anything else is ignored.
  void AdmitOrigin(const std::string& address);

  bool Admits(const std::string& url) const;

  // The normalised values, for the page-side check.
  const std::vector<std::string>& folders() const { return folders_; }  // each ending in "/"
  const std::vector<std::string>& origins() const { return origins_; }

  // The origin of an http or https URL as browsers write it; nullopt for other URLs.
  static std::optional<std::string> OriginOf(const std::string& url);

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> origins_;
};

// The set views created from now on use: the installed one, else ForInstaller (read once).
BridgeOrigins CurrentBridgeOrigins();
// Tests: the set to use (nullopt restores the installer's).
void SetBridgeOriginsForTesting(std::optional<BridgeOrigins> origins);

}  // namespace ui
