// The fixed material of the preferences keys: the 24-character derivation text, the ten-digit number behind the
// default key and the 16-byte initialisation vector of every value. It is a resource of the installer bundle,
// Contents/Resources/preferences_key_material.txt: one item a line (the vector as 32 hexadecimal digits), the same in
// every build, since stored values are readable only under the same keys. Without it no key can be derived.
//
// Thread rules: any thread; the resource is read on every call. The store reads it once per process, under its
// keys lock, and hands it to its cipher engines. The test file is set before other threads use the store.
#pragma once

#include <optional>
#include <string>

namespace qpm {

struct KeyMaterial {
  std::string derivationText;  // 24 bytes: the AES-192 key of the derivation
  std::string defaultNumber;   // the decimal text of the default key's number
  std::string iv;              // 16 bytes
};

// The material, or nullopt (logged) when the resource is missing or malformed.
std::optional<KeyMaterial> ReadKeyMaterial();

// Tests only: reads this file instead of the bundle's resource; "" restores the resource.
void SetKeyMaterialFileForTesting(const std::string& path);

}  // namespace qpm
