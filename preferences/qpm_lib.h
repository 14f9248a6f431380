// The preferences store's flat interface: open a library reference on the database, store and read text values
// addressed by (domain, subDomain, key), free the reference. Values are encrypted with the store's keys on the way
// in and decrypted on the way out; a failing database call may be repaired and is then retried once.
//
// The default database is the store user's "<Application Support>/Morva/QUIL/qpm.db" (utilGetUserAppDataFolder),
// so a root process and the user's own process open the same file and derive the same keys.
//
// Thread rules: a reference must not be used from two threads at once. The process-wide key table (the keys and
// the key material they come from, each read or derived once per process) is filled and read under
// QPMLibStruct::m_keysLock; readers take copies, so no encryption or decryption reads the material again.
#pragma once

#include <optional>
#include <string>

#include "foundation/quil_native_lock.h"
#include "preferences/key_material.h"
#include "preferences/qpm_db.h"

// Result codes of the entry points.
inline constexpr int kQpmSuccess = 0;
inline constexpr int kQpmFailure = -1;
inline constexpr int kQpmInvalidArguments = -3;
inline constexpr int kQpmBufferTooSmall = -4;
inline constexpr int kQpmNotFound = -8;
inline constexpr int kQpmUndecryptable = -10;

enum qpm_path_type { kQpmUserPath = 0, kQpmMachinePath = 1 };

struct QPMData {
  char* domain = nullptr;
  char* subDomain = nullptr;
  char* key = nullptr;
  char* value = nullptr;
};

struct QPMKeys {
  std::string key1, key2, keyDefault;
  std::optional<qpm::KeyMaterial> material;
};

struct QPMLibStruct : public qpmDb {
  std::string path;
  QPMData** records = nullptr;

  static std::string Key1;
  static std::string Key2;
  static std::string KeyDefault;
  // The fixed key material, read once per process (again by the next reference only while it could not be).
  static std::optional<qpm::KeyMaterial> Material;
  static QUIL_NativeLock::NativeLock m_keysLock;

  // A copy of the key table, taken under the lock.
  static QPMKeys CopyKeys();
  // Tests only: empties the key table (and the serial list) so that the next reference derives them again.
  static void ResetKeysForTesting();
};

QPMLibStruct* qpm_createLibRef(const char* path);
int qpm_freeLibRef(QPMLibStruct** ref);
int qpm_setValueForKey(QPMLibStruct* ref, const char* domain, const char* subDomain, const char* key,
                       const char* value);
int qpm_getValueForKey(QPMLibStruct* ref, const char* domain, const char* subDomain, const char* key, char** value,
                       int* size, bool decrypt);

bool _qpm_handle_QPDReturnedStatus(void* ref, QpdStatus status);
bool _qpm_getPrefsFilePathForType(std::string& out, qpm_path_type type);
int _qpm_getPrefsFilePathWithFallbacks(const char* path, std::string& out);
bool _qpm_freeRecordData(QPMData*** records);
void generateKeys(QPMLibStruct* unused);
