// The product the stand-ins install (the apps panel's <install> step, directly as root or through the install
// helper), where a product goes on this system: below "<root>/opt/<folder>/" ("" for root is the system root),
//
//   <product>.app/Contents/MacOS/<product>   a small program (0755)
//   <product>.app/Contents/version.xml       <product><name>LMDEMO</name><version>1.0.0</version></product> (0644)
//
// It runs as root, so the folders below "<root>/opt" are walked through descriptors with
// no link followed (a link or a file where a folder belongs fails the install), and each file is written fresh and
// renamed into place, never written through what stood at its name.
//
// Thread rules: no shared state; any thread.
#pragma once

#include <string>

namespace stand_in_product {

inline constexpr char kProductVersionRecord[] = "version.xml";

struct ProductInstall {
  std::string root;     // the system root ("" in production runs)
  std::string folder;   // below <root>/opt, components separated by "/" (no "." or "..")
  std::string product;  // one name component
  std::string version;
};

// Installs the product; false with `error` set when it could not (what was written stays for the next run).
bool InstallProduct(const ProductInstall& install, std::string& error);

}  // namespace stand_in_product
