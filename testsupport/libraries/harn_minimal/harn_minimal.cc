// The least product installer library (a test stand-in): harn_createLibraryRef reads the scenario file
// "harn-minimal-scenario.xml" in the folder it is given and fails (1) without it; harn_getInstalledPackagesInfo
// answers the file's text, which lives until harn_freeLibraryRef. Every entry point answers 0 on success.
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kScenarioFile[] = "/harn-minimal-scenario.xml";

struct Reference {
  std::string packages;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int harn_createLibraryRef(void** reference, const char* folder) {
  if (reference == nullptr || folder == nullptr) return 1;
  std::ifstream scenario(std::string(folder) + kScenarioFile, std::ios::binary);
  if (!scenario) return 1;
  std::ostringstream text;
  text << scenario.rdbuf();
  *reference = new Reference{text.str()};
  return 0;
}

#ifndef HARN_MINIMAL_WITHOUT_PACKAGES_INFO
extern "C" __attribute__((visibility("default"))) int harn_getInstalledPackagesInfo(void* reference, char** packages) {
  if (reference == nullptr || packages == nullptr) return 1;
  *packages = static_cast<Reference*>(reference)->packages.data();
  return 0;
}
#endif

extern "C" __attribute__((visibility("default"))) int harn_freeLibraryRef(void** reference) {
  if (reference == nullptr) return 1;
  delete static_cast<Reference*>(*reference);
  *reference = nullptr;
  return 0;
}
