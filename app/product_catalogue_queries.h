// The catalogue questions the compatibility check asks: the versions newest first, whether a version may be
// offered, a version's compatibility script and operating-system ranges, and the system-requirements page.
// ProductsData answers them; tests hand in their own answers.
//
// Thread rules: as the implementation says (ProductsData: any thread).
#pragma once

#include <string>
#include <vector>

class ProductCatalogueQueries {
 public:
  virtual ~ProductCatalogueQueries() = default;

  virtual std::vector<std::string> getVersions() = 0;
  virtual bool isVersionAvailable(const std::string& version) = 0;
  virtual std::string getCompatibilityCheckScript(const std::string& version) = 0;
  virtual bool getOSRanges(const std::string& version, std::vector<std::string>& ranges) = 0;
  virtual std::string getSystemRequirementURL() = 0;
};
