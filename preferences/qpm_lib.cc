/*
 * Keeps preference texts encrypted in a database file and gives callers a handle to write and read
 * them. Creating a handle resolves the path, opens the session and then fills a key table shared
 * by the whole process and guarded by one lock. A write checks its arguments, encrypts the value
 * and passes it to the session; a read fetches the row, tries the keys in turn and copies the text
 * into the caller's buffer. For some session errors both attempt one recovery and repeat the call
 * once.
 */
#include "preferences/qpm_lib.h"

#include <cstdlib>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/native_utils.h"
#include "foundation/string_utils.h"
#include "preferences/crypt_engine.h"

// These are static, so handles in one process share the keys derived for the first of them. An
// empty string stands for a key that is not available.
std::string QPMLibStruct::Key1;
std::string QPMLibStruct::Key2;
std::string QPMLibStruct::KeyDefault;
std::optional<qpm::KeyMaterial> QPMLibStruct::Material;
QUIL_NativeLock::NativeLock QPMLibStruct::m_keysLock;

namespace {

constexpr char kTag[] = "QPM";
constexpr int kStoreLogLevel = 4;  // INFO
constexpr char kUserFolderSuffix[] = "/Morva/QUIL";
constexpr char kMachineFolderSuffix[] = "/QUIL";
constexpr char kDbFileName[] = "/qpm.db";

Logger* Log() { return Logger::getInstance(); }

// Logs "Invalid domain to <operation>" (sub domain, key) for the first empty field; false when none is empty.
bool AnyFieldEmpty(const char* domain, const char* subDomain, const char* key, const char* operation) {
  const std::pair<const char*, const char*> fields[] = {{domain, "domain"}, {subDomain, "sub domain"}, {key, "key"}};
  for (const auto& [field, name] : fields) {
    // Dereferences without a null test, so callers must reject null fields first.
    if (*field == '\0') {
      Log()->logWarn(kTag, "Invalid %s to %s", name, operation);
      return true;
    }
  }
  return false;
}

// Holds the key-table lock for one scope.
class KeysLock {
 public:
  KeysLock() { QPMLibStruct::m_keysLock.acquireLock(); }
  ~KeysLock() { QPMLibStruct::m_keysLock.freeLock(); }
  KeysLock(const KeysLock&) = delete;
  KeysLock& operator=(const KeysLock&) = delete;
};


}  // namespace

// Returns a snapshot, so encryption and decryption work on a fixed set of keys without holding the
// lock while they run.
QPMKeys QPMLibStruct::CopyKeys() {
  KeysLock lock;
  return {Key1, Key2, KeyDefault, Material};
}

// Afterwards a read that must decrypt finds no key and returns kQpmFailure, not kQpmUndecryptable,
// so its record is kept.
void QPMLibStruct::ResetKeysForTesting() {
  KeysLock lock;
  Key1.clear();
  Key2.clear();
  KeyDefault.clear();
  Material.reset();
  CryptEngine::ResetSerialListForTesting();
}

// Derives just the entries that are still missing, so it can run for each new handle. The lock is
// held from the first test to the last assignment, which keeps two threads from deriving the same
// key at once. A failed key is logged, stays empty and is tried again at the next call.
void generateKeys(QPMLibStruct* /*unused*/) {
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  KeysLock lock;
  if (!QPMLibStruct::Material) QPMLibStruct::Material = qpm::ReadKeyMaterial();
  if (QPMLibStruct::Material) engine.setKeyMaterial(*QPMLibStruct::Material);
  CryptEngine::GenerateHDSerialList();
  if (QPMLibStruct::Key1.empty()) {
    if (engine.generateKey1(QPMLibStruct::Key1, false)) {
      Log()->logTrace(kTag, "key1 found");
    } else {
      // Drops anything a failed derivation may have left, since a non-empty string would be used
      // as a key and skipped by the next call.
      QPMLibStruct::Key1.clear();
      Log()->logWarn("CryptEngine", "Failed in key1 generation");
    }
  }
  if (QPMLibStruct::Key2.empty()) {
    if (engine.generateKey2(QPMLibStruct::Key2, false)) {
      Log()->logTrace(kTag, "key2 found");
    } else {
      QPMLibStruct::Key2.clear();
      Log()->logError(kTag, "Failed in key2 generation");
    }
  }
  if (QPMLibStruct::KeyDefault.empty() && !engine.generateKey(QPMLibStruct::KeyDefault)) {
    QPMLibStruct::KeyDefault.clear();
    Log()->logError(kTag, "Failed in default key generation");
  }
}

// Encrypts with the first non-empty key in the order Key1, Key2, KeyDefault; a key that is present
// but fails does not lead to the next. DecryptStoredValue tries the same order, so a value written
// under a fallback key can still be read once Key1 exists.
QpdStatus qpmDb::qpd_tryEncrypting(const char*& value, std::string& out) {
  const QPMKeys keys = QPMLibStruct::CopyKeys();
  const std::string* key = &keys.key1;
  if (key->empty()) {
    Log()->logWarn(kTag, "PrimaryKey is empty, trying Fallback Key");
    key = &keys.key2;
    if (key->empty()) {
      Log()->logError(kTag, "key generated from MSIG cannot be null ");
      key = &keys.keyDefault;
    }
  }
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, *key);
  if (keys.material) engine.setKeyMaterial(*keys.material);
  if (!engine.initialize(CE_ENCRYPTION_DEFAULT, *key)) {
    Log()->logError(kTag, "Failed to initialize crypt Engine in qpd_tryEncrypting");
    return kQpdErrGeneral;
  }
  if (engine.encrypt(value ? value : "", out) != CE_OK) {
    Log()->logError(kTag, "failed to encrypt in qpd_tryEncrypting");
    return kQpdErrGeneral;
  }
  return kQpdSuccess;
}

// A type other than kQpmUserPath selects the common folder. The output is assigned on success
// alone, so a failure leaves the caller's string as it was.
bool _qpm_getPrefsFilePathForType(std::string& out, qpm_path_type type) {
  std::string folder, text;
  if (type == kQpmUserPath) {
    if (!utilGetUserAppDataFolder(folder)) {
      Log()->logError(kTag, "failed to get user specific Folder path ...");
      return false;
    }
    if (!utilGetStringFromNativeString(folder.c_str(), text)) {
      Log()->logError(kTag, "failed to convert user specific Folder path from nativestring to string ");
      return false;
    }
    out = text + kUserFolderSuffix + kDbFileName;
    return true;
  }
  if (!utilGetMCFPath(folder)) {
    Log()->logError(kTag, "failed to get common Folder path ...");
    return false;
  }
  if (!utilGetStringFromNativeString(folder.c_str(), text)) {
    Log()->logError(kTag, "failed to convert mcf path from nativestring to string ");
    return false;
  }
  out = text + kMachineFolderSuffix + kDbFileName;
  return true;
}

// A given path is taken as it is, even an empty one. Null selects the per-user file, and the
// common folder is not tried when that fails.
int _qpm_getPrefsFilePathWithFallbacks(const char* path, std::string& out) {
  if (path != nullptr) {
    out = path;
    return kQpmSuccess;
  }
  if (!_qpm_getPrefsFilePathForType(out, kQpmUserPath)) {
    Log()->logError(kTag, "failed in getting default prefsFilePath ");
    return kQpmFailure;
  }
  return kQpmSuccess;
}

QPMLibStruct* qpm_createLibRef(const char* path) {
  Log()->setLogLevel(kStoreLogLevel, kTag, nullptr);
  auto* ref = new QPMLibStruct();
  Log()->logTrace(kTag, "new qpm ref created with ref=%p", static_cast<void*>(ref));
  if (_qpm_getPrefsFilePathWithFallbacks(path, ref->path) != kQpmSuccess) {
    Log()->logError(kTag, "Failed to get pref file path...in qpm_createLibRef");
    delete ref;
    return nullptr;
  }
  if (ref->qpd_openSession(ref->path) != kQpdSuccess) {
    Log()->logError(kTag, "Failed opening qpm database session in qpm_createLibRef");
    delete ref;
    return nullptr;
  }
  // Has no result to test: the handle is returned even if no key could be derived.
  generateKeys(ref);
  Log()->logTrace(kTag, "Successfully opened qpm session, db location:%s in qpm_createLibRef", ref->path.c_str());
  return ref;
}

// Takes the handle's address so that it can null it, which turns a second call on the same
// variable into a plain success. If closing fails, the handle is neither deleted nor nulled, and
// the caller can try again.
int qpm_freeLibRef(QPMLibStruct** ref) {
  if (ref == nullptr || *ref == nullptr) return kQpmSuccess;
  if ((*ref)->qpd_closeSession() != kQpdSuccess) {
    Log()->logError(kTag, "Failed in closing qpm db session, qpm can not be released in qpm_freeLibRef");
    return kQpmFailure;
  }
  if ((*ref)->records != nullptr) _qpm_freeRecordData(&(*ref)->records);
  delete *ref;
  *ref = nullptr;
  return kQpmSuccess;
}

// True asks the caller to repeat its session call once. False covers success as well as an error
// without recovery, so callers must still test the status. The kQpdErrAuth case does no recovery
// work itself and just allows the second attempt.
bool _qpm_handle_QPDReturnedStatus(void* ref, QpdStatus status) {
  auto* lib = static_cast<QPMLibStruct*>(ref);
  Log()->logInfo(kTag, "_qpm_handle_QPDReturnedStatus called with qpdStatus as:%d", status);
  switch (status) {
    case kQpdErrNotInitialized:
      if (lib->qpd_consumeRecreatedDB() == kQpdSuccess) return true;
      Log()->logInfo(kTag, "qpd_consumeRecreatedDB returned failure in _qpm_handle_QPDReturnedStatus");
      return false;
    case kQpdErrAuth:
      Log()->logInfo(kTag, "Operation is not authorized. Updating error code to kQpdErrAuth.");
      return true;
    case kQpdErrCorrupt:
      if (lib->qpd_tryDBDeleteRecreate() == kQpdSuccess) return true;
      Log()->logInfo(kTag, "qpd_tryDBDeleteRecreate returned failure in _qpm_handle_QPDReturnedStatus");
      return false;
    default:
      return false;
  }
}

int qpm_setValueForKey(QPMLibStruct* ref, const char* domain, const char* subDomain, const char* key,
                       const char* value) {
  Log()->logTrace(kTag, "Performing set value for key ...");
  if (ref == nullptr || domain == nullptr || subDomain == nullptr || key == nullptr || value == nullptr) {
    Log()->logError(kTag, "Invalid arguments in set value for key...");
    return kQpmInvalidArguments;
  }
  if (AnyFieldEmpty(domain, subDomain, key, "setValForKey")) return kQpmInvalidArguments;
  Log()->logTrace(kTag, "qpm_setValueForkey called with inRef=%p", static_cast<void*>(ref));
  if (!ref->qpd_isInitialized() && ref->qpd_consumeRecreatedDB() != kQpdSuccess) {
    Log()->logWarn(kTag, "QPM db is not initialized, can not proceed for setValForKey");
    return kQpmFailure;
  }
  // The read side takes only UTF-8 texts (anything else means the wrong key, and the record goes): a value that
  // is not UTF-8 is refused here, so it is never stored and the earlier value stays.
  if (!StringUtils::IsValidUTF8(value)) {
    Log()->logError(kTag, "The value for key %s is not UTF-8 text; nothing is stored", key);
    return kQpmInvalidArguments;
  }
  std::string stored;
  // An empty value is stored as empty text without encryption. The read side skips decryption for
  // empty text to match, so the two tests must change together.
  if (*value != '\0' && ref->qpd_tryEncrypting(value, stored) != kQpdSuccess) {
    Log()->logError(kTag, "Encrytion failed while storing key");
    return kQpmFailure;
  }
  std::string d = domain, s = subDomain, k = key;
  QpdStatus status = ref->qpd_setValueWithFields(d, s, k, stored);
  if (_qpm_handle_QPDReturnedStatus(ref, status)) {
    Log()->logInfo(kTag, "Initial call to qpd_setValueWithFields was a failure, retrying after recovery");
    status = ref->qpd_setValueWithFields(d, s, k, stored);
    if (status != kQpdSuccess) {
      Log()->logInfo(kTag, "Retried call to qpd_setValueWithFields failed with error: %d", status);
      return kQpmFailure;
    }
  } else if (status != kQpdSuccess) {
    return kQpmFailure;
  }
  Log()->logInfo(kTag, "Successfully updated qpm.db for fields domain:%s subdomain:%s key:%s in qpm_setValueForKey",
                 domain, subDomain, key);
  return kQpmSuccess;
}

namespace {

// Decrypts with Key1, Key2 and KeyDefault in turn: kQpmSuccess with the text, kQpmFailure when an engine cannot be
// set up, kQpmUndecryptable when no key fits (the caller deletes the record), or kQpmFailure without Key2.
int DecryptStoredValue(const std::string& stored, std::string& out) {
  const QPMKeys keys = QPMLibStruct::CopyKeys();
  struct Try {
    // Refers into the local snapshot above, which must outlive this table.
    const std::string& key;
    const char* initFailed;
    const char* decrypted;
    const char* failed;
    bool failedIsWarn;
  };
  const Try tries[] = {
      {keys.key1, "Failed to initialize crypt Engine in qpm_getValueForKey for key1", "decrypted using a1 in qpm_getValueForKey",
       "Failed to decrypt in qpm_getValueForKey using Key1", true},
      {keys.key2, "Failed to initialize crypt Engine in qpm_getValueForKey for key2", "decrypted using a2 in qpm_getValueForKey",
       "Failed to decrypt in qpm_getValueForKey using Key2", false},
      {keys.keyDefault, "Failed to initialize crypt Engine in qpm_getValueForKey for default key",
       "decrypted using default key in qpm_getValueForKey", "Failed to decrypt in qpm_getValueForKey using default key",
       false},
  };
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  if (keys.material) engine.setKeyMaterial(*keys.material);
  if (keys.key1.empty()) Log()->logWarn(kTag, "key1 is empty");
  for (const Try& t : tries) {
    if (t.key.empty()) continue;
    // A set-up failure says nothing about the record, so it ends the search with kQpmFailure and
    // the record is kept. A failed decrypt moves on to the next key.
    if (!engine.initialize(CE_ENCRYPTION_DEFAULT, t.key)) {
      Log()->logError(kTag, "%s", t.initFailed);
      return kQpmFailure;
    }
    std::string plain;
    if (engine.decrypt(stored, plain) == CE_OK) {
      Log()->logTrace(kTag, "%s", t.decrypted);
      out = plain;
      return kQpmSuccess;
    }
    if (t.failedIsWarn) {
      Log()->logWarn(kTag, "%s", t.failed);
    } else {
      Log()->logError(kTag, "%s", t.failed);
    }
  }
  // Without Key2 a misfit may just mean that the right key is absent. Returning kQpmUndecryptable
  // here would make the caller delete a record that may be readable later.
  if (keys.key2.empty()) {
    Log()->logError(kTag, "key2 is empty");
    return kQpmFailure;
  }
  return kQpmUndecryptable;
}

}  // namespace

// A null value asks for the needed size; otherwise value must point to a buffer of *size bytes.
// The size query also fetches and decrypts, because the length is that of the final text, so it
// too can delete a record that no key fits. With decrypt false the stored form is returned.
int qpm_getValueForKey(QPMLibStruct* ref, const char* domain, const char* subDomain, const char* key, char** value,
                       int* size, bool decrypt) {
  Log()->logTrace(kTag, "Performing get value for Key ...in qpm_getValueForKey");
  if (ref == nullptr || domain == nullptr || subDomain == nullptr || key == nullptr || size == nullptr ||
      (value != nullptr && *value == nullptr)) {
    Log()->logWarn(kTag, "Invalid arguments in get value for key...in qpm_getValueForKey");
    return kQpmInvalidArguments;
  }
  if (AnyFieldEmpty(domain, subDomain, key, "getValForKey")) return kQpmInvalidArguments;
  Log()->logTrace(kTag, "qpm_getValueForkey called with inRef=%p", static_cast<void*>(ref));
  if (!ref->qpd_isInitialized() && ref->qpd_consumeRecreatedDB() != kQpdSuccess) {
    Log()->logWarn(kTag, "QPM db is not initialized, can not proceed for getValForKey");
    return kQpmFailure;
  }
  std::vector<std::string> columns{"value"};
  std::string d = domain, s = subDomain, k = key;
  std::vector<qpmData> rows;
  QpdStatus status = ref->qpd_getRecordsWithFields(columns, d, s, k, rows);
  if (_qpm_handle_QPDReturnedStatus(ref, status)) {
    Log()->logInfo(kTag, "Initial call to qpd_getRecordsWithFields was a failure, retrying after recovery");
    rows.clear();
    status = ref->qpd_getRecordsWithFields(columns, d, s, k, rows);
    if (status != kQpdSuccess) Log()->logInfo(kTag, "Retried call to qpd_getRecordsWithFields was a failure");
  }
  if (status != kQpdSuccess) {
    Log()->logWarn(kTag, "Failed in getting records for fields in qpm_getValueForKey with error as: %d", status);
    return kQpmFailure;
  }
  if (rows.empty()) {
    Log()->logInfo(kTag, "No Record found for the input fields in qpm_getValueForKey");
    return kQpmNotFound;
  }
  std::string text = rows.front().value;
  if (!text.empty() && decrypt) {
    std::string plain;
    const int result = DecryptStoredValue(text, plain);
    if (result == kQpmUndecryptable) {
      Log()->logInfo(kTag, "Deleting record with fields domain:%s subDomain:%s key:%s", domain, subDomain, key);
      // The result is not tested: the caller gets kQpmUndecryptable either way, and once the
      // record is gone a later read gives kQpmNotFound.
      ref->qpd_deleteRecordWithFields(d, s, k);
    }
    if (result != kQpmSuccess) return result;
    text = plain;
  }
  const int needed = static_cast<int>(text.size()) + 1;
  if (value == nullptr) {
    *size = needed;
    Log()->logInfo(kTag, "returning size of value as:%d in qpm_getValueForKey", *size);
    return kQpmSuccess;
  }
  // The buffer must hold the text and its terminating zero. For "abc" a size of 3 fails (3 <= 3)
  // and is changed to 4, while 4 passes. Zero and negative sizes fail too, so the cast below gets
  // a positive number.
  if (*size <= static_cast<int>(text.size())) {
    Log()->logError(kTag, "Insufficient buffer size...in qpm_getValueForKey");
    *size = needed;
    return kQpmBufferTooSmall;
  }
  // The size exceeds the text length here, so the terminator is written. strncpy also fills the
  // rest of the buffer with zeros, so a size larger than the real buffer would overrun it even for
  // a short text.
  std::strncpy(*value, text.c_str(), static_cast<size_t>(*size));
  Log()->logInfo(kTag,
                 "Successfully retreived value from qpm domain:%s subdomain:%s key:%s in qpm_getValueForKey",
                 domain, subDomain, key);
  return kQpmSuccess;
}

// The list is an array of entry pointers closed by a null pointer. The array, the entries and
// their texts go to std::free, so they must come from malloc or a relative. Texts go before their
// entry and the array goes last, since each is reached through the one freed after it. The
// caller's pointer is then nulled, so a repeated call stops at the first test and returns false.
bool _qpm_freeRecordData(QPMData*** records) {
  if (records == nullptr || *records == nullptr || (*records)[0] == nullptr) {
    Log()->logWarn(kTag, "Invalid arguments to _qpm_freeRecordData");
    return false;
  }
  for (QPMData** entry = *records; *entry != nullptr; ++entry) {
    for (char* text : {(*entry)->domain, (*entry)->key, (*entry)->subDomain, (*entry)->value}) {
      if (text) std::free(text);
    }
    std::free(*entry);
  }
  std::free(*records);
  *records = nullptr;
  return true;
}
