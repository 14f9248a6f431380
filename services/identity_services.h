// The identity service per environment name, read from the bundle resource "identity_services.xml":
//
//   <identityServices>
//     <redirectBase>https://.../</redirectBase>
//     <environment name="PROD">
//       <identityHost>https://...</identityHost> <delegatedHost>https://...</delegatedHost>
//       <installerClientId/> (TEST only) <installerClientSecret/> <webClientSecret/>
//       <redirectBase/> (optional: this environment's own, as the LOCAL row's names the loopback services)
//     </environment>
//     ... one row per environment name; development builds add "LOCAL"
//   </identityServices>
//
// Hosts are a scheme and a host (with an optional port), https only, or http for 127.0.0.1 and [::1]; a
// redirect base is such a host followed by a path. Anything else is left empty and logged. Without the resource
// the table is empty, and so are the hosts taken from it: requests then fail before they are sent.
//
// Thread rules: a table is an immutable value once read; the test file is guarded.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "foundation/log_route.h"

struct IdentityServiceRow {
  std::string identityHost;
  std::string delegatedHost;
  std::string installerClientId;  // empty: the installer's usual client id
  std::string installerClientSecret;
  std::string webClientSecret;
  std::string redirectBase;  // empty: the table's
};

class IdentityServiceTable {
 public:
  IdentityServiceTable() = default;

  // Parses the table; what cannot be taken is logged (tag "TAVOUserProfile") and left out or empty.
  static IdentityServiceTable fromXml(const std::string& xml, quil::AbstractLogger* logger);
  // The running bundle's resource, or the file a test set; an empty table when neither can be read.
  static IdentityServiceTable fromBundle(quil::AbstractLogger* logger);

  // The row of exactly this name.
  std::optional<IdentityServiceRow> row(const std::string& name) const;
  // The table's redirect base; a row may name its own (IdentityServiceRow::redirectBase).
  const std::string& redirectBase() const { return redirectBase_; }

 private:
  std::map<std::string, IdentityServiceRow> rows_;
  std::string redirectBase_;
};

// Tests: read this file instead of the bundle's resource ("" restores the bundle's).
void SetIdentityServicesFileForTesting(const std::string& path);
