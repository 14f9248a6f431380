/*
 * Keeps a key-value table in an SQLite file and replaces that file when it cannot be used. Opening
 * leads from qpd_openSession through qpd_initDbWithPath, which makes the file if needed and
 * connects, to qpd_createUpdateDb, which creates the schema or checks it. Writes run in a
 * transaction between beginWrite and finishWrite. The methods share `db`, null while no session is
 * open, and `path`, which qpd_initDbWithPath sets on success and later calls use to pick the user
 * identity and to delete or reopen the file.
 */
#include "preferences/qpm_db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/logger.h"
#include "foundation/native_utils.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/file_status.h"
#include "platform/own_process.h"
#include "platform/safe_open.h"
#include "platform/trusted_link_walk.h"
#include "platform/user_identity.h"

// Shared by all qpmDb objects. A write refused for lack of permission takes the flag by turning it
// false and then replaces the file; while it is false, further refusals are only rolled back, so a
// lasting permission problem does not delete the file again and again.
std::atomic<bool> qpmDb::m_RecreateFileOnPermIssue{true};

namespace {

constexpr char kTag[] = "QPM";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

constexpr char kCountQuery[] = "select count(*) from sqlite_master";
constexpr char kStoreTablesQuery[] =
    "select count(*) from sqlite_master where type='table' and name in ('qpm_data','qpm_meta')";
constexpr char kSchemaVersionQuery[] = "SELECT value FROM qpm_meta WHERE key='schema_version'";
constexpr char kCompatibilityVersionQuery[] = "SELECT value FROM qpm_meta WHERE key='schema_compatibility_version'";
constexpr char kCreateDataTable[] =
    "CREATE TABLE IF NOT EXISTS qpm_data ( domain varchar(25), subDomain varchar(25), key varchar(100), value TEXT, "
    "PRIMARY KEY (domain, subDomain, key) );";
constexpr char kCreateMetaTable[] =
    "CREATE TABLE IF NOT EXISTS qpm_meta ( key varchar(25), value TEXT, constraint pk PRIMARY KEY (key) )";
constexpr char kInsertOrReplace[] = "INSERT OR REPLACE INTO ";
// This fragment and the next stop inside an open quote; qpd_createQPDSchema closes them with the
// version and "')", giving for example "INSERT OR REPLACE INTO qpm_meta (key,value) VALUES
// ('schema_version','1')".
constexpr char kSchemaVersionRow[] = "qpm_meta (key,value) VALUES ('schema_version','";
constexpr char kCompatibilityVersionRow[] = "qpm_meta (key,value) VALUES ('schema_compatibility_version','";
constexpr char kSchemaVersion[] = "1";
constexpr char kSetStatement[] = "qpm_data (domain, subDomain, key, value) VALUES (?,?,?,?)";
constexpr char kBeginCreate[] = "BEGIN TRANSACTION \"CREATE DB\"";
constexpr char kRollbackCreate[] = "ROLLBACK TRANSACTION \"CREATE DB\"";
constexpr char kEndCreate[] = "END TRANSACTION \"CREATE DB\"";
constexpr char kBegin[] = "BEGIN TRANSACTION ";
constexpr char kRollback[] = "ROLLBACK TRANSACTION ";
constexpr char kEnd[] = "END TRANSACTION ";
constexpr char kSetTransaction[] = "setValueTransaction";
constexpr char kRecreatedMessage[] =
    "Deleted qpm.db file with incorrect permissions now recreating one with default permissions";
const char* const kStoreColumns[] = {"domain", "subDomain", "key", "value"};

// Only a file that cannot be the store is deleted; busy, I/O and other failures keep it.
bool FileCannotBeTheStore(QpdStatus status) { return status == kQpdErrAuth || status == kQpdErrCorrupt; }

// Column names cannot be bound as parameters and are joined into the SELECT text, so
// qpd_getRecordsWithFields lets through only names from this list.
bool IsStoreColumn(const std::string& name) {
  for (const char* column : kStoreColumns) {
    if (name == column) return true;
  }
  return false;
}

// The folder that holds `path`, opened without following a link a user could have planted
// (platform/trusted_link_walk.h), and the file's name.
platform::UniqueFd OpenFolderOf(const std::string& path, std::string& name) {
  // "/a/b/qpm.db" splits into "/a/b" and "qpm.db", "/qpm.db" into "/" and "qpm.db", and a bare
  // "qpm.db" leaves the folder empty. Callers then work on the name relative to the returned
  // handle, so a folder swapped at that path afterwards does not redirect them.
  const size_t slash = path.find_last_of('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
  return platform::OpenFolderByTrustedLinks(folder, false, kFolderMode);
}

// A store file (or anything but a folder) at the path.
bool StoreFileExists(const std::string& path) {
  std::string name;
  platform::UniqueFd dir = OpenFolderOf(path, name);
  // A folder that cannot be opened reads as "no file", which sends qpd_openSession down the
  // creating branch.
  if (!dir.valid()) return false;
  const std::optional<struct stat> info = platform::StatusOfNameAt(dir.get(), name);
  return info && !S_ISDIR(info->st_mode);
}

// Removes what lies at the path (a link itself, never its target); true when nothing is left there.
bool DeleteStoreFile(const std::string& path) {
  std::string name;
  platform::UniqueFd dir = OpenFolderOf(path, name);
  // A missing folder means there is nothing to delete, which counts as success. errno is read
  // straight after the failing call; a call put in between could change it.
  if (!dir.valid()) return errno == ENOENT;
  const bool gone = platform::RemoveNameAt(dir.get(), name) || errno == ENOENT;
  if (!gone) Logger::getInstance()->logError(kTag, "Cannot delete %s: %s", path.c_str(), std::strerror(errno));
  return gone;
}

// An existing store file gets the store's mode, through a handle that cannot have followed a link.
void ResetStoreFileMode(const std::string& path) {
  std::string name;
  platform::UniqueFd dir = OpenFolderOf(path, name);
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  platform::UniqueFd fd = dir.valid() ? platform::OpenRegularFileAt(dir.get(), name, options) : platform::UniqueFd();
  const std::optional<struct stat> info = fd.valid() ? platform::StatusOfOpenFile(fd.get()) : std::nullopt;
  // The mask 07777 also covers the set-user, set-group and sticky bits, so a file at 0644 or 04600
  // is brought to 0600. Failure is only logged, because the open that follows decides whether the
  // file can be used.
  if (!info || ((info->st_mode & 07777) != kFileMode && !platform::SetOpenFileMode(fd.get(), kFileMode))) {
    Logger::getInstance()->logInfo(kTag, "Failed to set default attributes for File :%s error:%d ", path.c_str(),
                                   errno);
  }
}

// Creates the folder and its missing parents (0700) without following links a user could have planted.
bool CreateStoreFolder(const std::string& folder) {
  return platform::OpenFolderByTrustedLinks(folder, true, kFolderMode).valid();
}

// Makes the empty store file exclusively (0600) and gives it to the owner of its folder.
bool CreateStoreFile(const std::string& path) {
  std::string name;
  platform::UniqueFd dir = OpenFolderOf(path, name);
  if (!dir.valid()) return false;
  const std::optional<struct stat> owner = platform::StatusOfOpenFile(dir.get());
  bool ok = owner.has_value();
  platform::SafeOpenOptions options;
  options.flags = O_WRONLY | O_CREAT | O_EXCL;
  options.createMode = kFileMode;
  platform::UniqueFd fd = ok ? platform::OpenRegularFileAt(dir.get(), name, options) : platform::UniqueFd();
  if (!fd.valid()) {
    // EEXIST means the file appeared after the caller looked for it. That counts as success, and
    // the file keeps the owner and mode it has.
    ok = ok && errno == EEXIST;
  } else {
    // A process running as another user, such as root, would otherwise leave a 0600 file that the
    // folder's owner could not open.
    if (owner->st_uid != platform::EffectiveUserId() &&
        !platform::SetOpenFileOwner(fd.get(), owner->st_uid, owner->st_gid)) {
      ok = false;
    }
    // The mode is set again on the handle because the umask can take bits away from the one given
    // at creation.
    if (!platform::SetOpenFileMode(fd.get(), kFileMode)) ok = false;
  }
  return ok;
}

// In a user's home the store is worked on with that user's rights only (the thread's file-system identity), so a
// link or folder the user swaps in reaches nothing the user could not reach; elsewhere with the process's own.
std::optional<platform::ConsoleUser> UserOwningPath(const std::string& path) {
  if (!platform::IsElevated()) return std::nullopt;
  auto user = platform::ProcessOrConsoleUser();
  if (!user || user->uid == 0 || user->home.empty()) return std::nullopt;
  std::string home = user->home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The slash belongs to the comparison: with the home "/Users/u", the path "/Users/u/qpm.db"
  // matches but "/Users/u2/qpm.db" does not. Trailing slashes of the home are removed above so
  // that exactly one is compared.
  if (path.compare(0, home.size() + 1, home + "/") != 0) return std::nullopt;
  return user;
}

}  // namespace

// Closing can wait while statements are pending, with the default limits up to six pauses of 500
// ms, and its result is dropped here. Call qpd_closeSession beforehand where the outcome matters.
qpmDb::~qpmDb() { qpd_closeSession(); }

QpdStatus qpmDb::qpd_openSession(std::string& dbPathIn, bool /*unused*/) {
  // The identity is chosen from the argument, since `path` may not be set yet. If the guard cannot
  // take effect the call ends, so that the file work is not done with the process's own rights.
  platform::UserIdentityGuard asUser(UserOwningPath(dbPathIn));
  if (!asUser.ok()) return kQpdErrGeneral;
  // An open session wins: a second call succeeds without looking at the new path. Close the
  // session first to change stores.
  if (db != nullptr) {
    Logger::getInstance()->logInfo(kTag, "QPM db session is already initialized in qpd_openSession");
    return kQpdSuccess;
  }
  std::string nativePath;
  if (!utilGetNativeStringFromArray(dbPathIn.c_str(), nativePath)) {
    Logger::getInstance()->logInfo(kTag, "Failed in converting qpm db path from string to wide");
    return kQpdErrGeneral;
  }
  QpdStatus status;
  if (StoreFileExists(nativePath)) {
    ResetStoreFileMode(nativePath);
    status = qpd_initDbWithPath(dbPathIn, false);
  } else {
    status = qpd_initDbWithPath(dbPathIn, true);
  }
  if (status == kQpdSuccess) return status;
  // A store that is only busy or on a failing disk stays as it is.
  if (StoreFileExists(nativePath) && !FileCannotBeTheStore(status)) return status;
  // Reached when no file is left at the path or when the one there cannot be the store. One fresh
  // attempt follows; if the old file cannot be removed, the first error is returned.
  if (!DeleteStoreFile(nativePath)) return status;
  Logger::getInstance()->logInfo(kTag, kRecreatedMessage);
  return qpd_initDbWithPath(dbPathIn, true);
}

// With `create` false a missing file gives kQpdErrFile and nothing is made on disk. On failure
// after connecting, the handle is closed and `db` is null again.
QpdStatus qpmDb::qpd_initDbWithPath(std::string& dbPathIn, bool create) {
  platform::UserIdentityGuard asUser(UserOwningPath(dbPathIn));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (dbPathIn.empty()) return kQpdErrInvalidArgs;
  std::string nativePath;
  if (!utilGetNativeStringFromArray(dbPathIn.c_str(), nativePath)) {
    Logger::getInstance()->logWarn(kTag, "Failed while converting dbPath from string to NativeString");
    return kQpdErrGeneral;
  }
  const bool exists = StoreFileExists(nativePath);
  if (!exists && !create) {
    Logger::getInstance()->logWarn(kTag, "database is not present at path:%s", nativePath.c_str());
    return kQpdErrFile;
  }
  bool created = false;
  if (!exists) {
    std::string folder = nativePath;
    if (!utilRemoveFileSpec(folder)) {
      Logger::getInstance()->logError(kTag, "Failed in removing db name from its path");
      return kQpdErrFile;
    }
    if (!CreateStoreFolder(folder) || !CreateStoreFile(nativePath)) {
      Logger::getInstance()->logError(kTag, "Failed in directory creation at path");
      return kQpdErrFile;
    }
    // The flag widens the clean-up below: a file that was absent at the check above is deleted on
    // any later failure, even a busy one, whereas a file found there is deleted only for a
    // permission or corruption status.
    created = true;
  }
  sqlite3* handle = nullptr;
  int code = sqlite3_open_v2(nativePath.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it must still be closed. The
    // message belongs to that handle, so it is copied first; closing a null handle does nothing.
    const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    sqlite3_close(handle);
    const QpdStatus status = qpdStatusFromSqlite(code);
    if (created || FileCannotBeTheStore(status)) DeleteStoreFile(nativePath);
    Logger::getInstance()->logWarn(kTag, "Failed in opening qpm database error:%d  errorMsg:%s", code, message.c_str());
    return status;
  }
  if (sqlite3_busy_timeout(handle, qpdLimits().busyTimeoutMs) != SQLITE_OK) {
    Logger::getInstance()->logWarn(kTag, "Failed in setting timeout for the database");
  }
  // The schema methods work on the member, so it has to be set before they run. SQLite reads
  // little of the file on opening, so damaged or foreign content often shows up only in the first
  // query of qpd_createUpdateDb.
  db = handle;
  const QpdStatus status = qpd_createUpdateDb();
  if (status != kQpdSuccess) {
    if (sqlite3_close(db) != SQLITE_OK) {
      Logger::getInstance()->logWarn(kTag, "Failed in closing sqlite db in qpd_initDbWithPath");
      // sqlite3_close refuses while statements are pending; sqlite3_close_v2 accepts the handle
      // and frees it once the last one is finalised. Either way `db` can be dropped.
      sqlite3_close_v2(db);
    }
    db = nullptr;
    // A file this call made is never left half-made; an existing one only when it cannot be the store.
    if (created || FileCannotBeTheStore(status)) DeleteStoreFile(nativePath);
    return status;
  }
  path = dbPathIn;
  return kQpdSuccess;
}

QpdStatus qpmDb::qpd_createUpdateDb() {
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_createUpdateDb");
    return kQpdErrNotInitialized;
  }
  std::string count;
  QpdStatus status = executeGeneralSQLQuery(db, kCountQuery, &count);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logWarn(kTag, "Failed in looking for qpm_data table");
    // Busy, I/O and the like are reported as they are, so that the caller keeps the file.
    return status;
  }
  // A file without any schema entry is new and gets the tables. One with entries must already be
  // the store, which qpd_updateQPDSchema checks.
  return count == "0" ? qpd_createQPDSchema() : qpd_updateQPDSchema();
}

// Both tables and both version rows are made in one transaction, so another connection sees either
// an empty database or the complete schema. Each failing step rolls back and returns its own
// status; the rollback's result is ignored.
QpdStatus qpmDb::qpd_createQPDSchema() {
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_createQPDSchema");
    return kQpdErrNotInitialized;
  }
  QpdStatus status = executeGeneralSQLQuery(db, kBeginCreate, nullptr);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logWarn(kTag, "Failed in begin db create transaction");
    executeGeneralSQLQuery(db, kRollbackCreate, nullptr);
    return status;
  }
  const std::pair<const char*, const char*> tables[] = {{kCreateDataTable, "Failed in create qpm_data table creation"},
                                                        {kCreateMetaTable, "Failed in create qpm_meta table creation"}};
  for (const auto& [statement, failure] : tables) {
    status = executeGeneralSQLQuery(db, statement, nullptr);
    if (status != kQpdSuccess) {
      Logger::getInstance()->logWarn(kTag, "%s", failure);
      executeGeneralSQLQuery(db, kRollbackCreate, nullptr);
      return status;
    }
  }
  const std::string versionRow = std::string(kInsertOrReplace) + kSchemaVersionRow + kSchemaVersion + "')";
  const std::string compatibilityRow = std::string(kInsertOrReplace) + kCompatibilityVersionRow + kSchemaVersion + "')";
  status = executeGeneralSQLQuery(db, versionRow.c_str(), nullptr);
  if (status == kQpdSuccess) status = executeGeneralSQLQuery(db, compatibilityRow.c_str(), nullptr);
  if (status != kQpdSuccess) {
    executeGeneralSQLQuery(db, kRollbackCreate, nullptr);
    return status;
  }
  status = executeGeneralSQLQuery(db, kEndCreate, nullptr);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logWarn(kTag, "Failed in end qpm db creation");
    // A failed commit, for instance on a busy database, can leave the transaction open, and the
    // next BEGIN on this connection would then fail.
    executeGeneralSQLQuery(db, kRollbackCreate, nullptr);
  }
  return status;
}

// A missing version row is no error: the query succeeds without rows and the string stays as
// passed in. Callers should therefore pass empty strings.
QpdStatus qpmDb::qpd_getQpdSchemaVersion(std::string& schemaVersion, std::string& compatibilityVersion) {
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_getQpdSchemaVersion");
    return kQpdErrNotInitialized;
  }
  QpdStatus status = executeGeneralSQLQuery(db, kSchemaVersionQuery, &schemaVersion);
  if (status != kQpdSuccess) return status;
  return executeGeneralSQLQuery(db, kCompatibilityVersionQuery, &compatibilityVersion);
}

QpdStatus qpmDb::qpd_updateQPDSchema() {
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_updateQPDSchema");
    return kQpdErrNotInitialized;
  }
  // An SQLite file without the store's tables is not the store.
  std::string tables;
  QpdStatus status = executeGeneralSQLQuery(db, kStoreTablesQuery, &tables);
  // Both table names must be found. Any other count becomes kQpdErrCorrupt, on which
  // qpd_initDbWithPath deletes the file. Adding a third table to the query and raising this number
  // to "3" would thus wipe existing stores that have two.
  if (status == kQpdSuccess && tables != "2") status = kQpdErrCorrupt;
  std::string schemaVersion, compatibilityVersion;
  if (status == kQpdSuccess) status = qpd_getQpdSchemaVersion(schemaVersion, compatibilityVersion);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logWarn(kTag, "Failed in retreiving the current db version");
    return status;
  }
  if (std::atoi(schemaVersion.c_str()) >= 1 && std::atoi(compatibilityVersion.c_str()) >= 1) {
    Logger::getInstance()->logInfo(kTag, "Schema version and schema compatibility version are same or greater than current\n");
  } else {
    Logger::getInstance()->logInfo(
        kTag, "Db version is less than the version expected by library, functionality not implemented yet");
  }
  return kQpdSuccess;
}

QpdStatus qpmDb::executeTransaction(std::string& command, std::string& name) {
  if (command.empty() || name.empty()) {
    Logger::getInstance()->logWarn(kTag, "Invalid arguments to qpd begin transaction");
    return kQpdErrInvalidArgs;
  }
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_beginTransaction");
    return kQpdErrNotInitialized;
  }
  // The command brings its own trailing space, so the result reads BEGIN TRANSACTION
  // "setValueTransaction". The name is quoted but not escaped and must not contain a double quote.
  const std::string statement = command + "\"" + name + "\"";
  return executeGeneralSQLQuery(db, statement.c_str(), nullptr);
}

QpdStatus qpmDb::qpd_beginTransaction(std::string& name) {
  std::string command = kBegin;
  return executeTransaction(command, name);
}

QpdStatus qpmDb::qpd_rollbackTransaction(std::string& name) {
  std::string command = kRollback;
  return executeTransaction(command, name);
}

QpdStatus qpmDb::qpd_endTransaction(std::string& name) {
  std::string command = kEnd;
  return executeTransaction(command, name);
}

// Begin failures are reported as kQpdErrTransaction whatever their cause. A plain BEGIN takes no
// lock on the file yet, so busy and permission errors normally come from the write statement that
// follows.
QpdStatus qpmDb::beginWrite(std::string& transaction, const char* operation) {
  const QpdStatus status = qpd_beginTransaction(transaction);
  if (status == kQpdSuccess) return status;
  Logger::getInstance()->logError(kTag, "Failed in begin set transaction in %s with error as : %d", operation, status);
  return kQpdErrTransaction;
}

// Takes the status of the write and closes the transaction accordingly. A failed write is rolled
// back and its own status returned, even if the rollback fails too. A failed commit is also rolled
// back but reported as kQpdErrTransaction, so that the connection is free for the next write.
QpdStatus qpmDb::finishWrite(QpdStatus status, std::string& transaction, const char* operation) {
  if (status != kQpdSuccess) {
    Logger::getInstance()->logError(kTag, "Failed in setting value for key in %s with error as : %d", operation,
                                    status);
    if (qpd_rollbackTransaction(transaction) != kQpdSuccess) {
      Logger::getInstance()->logError(kTag, "Failed in rollback set transaction in %s", operation);
    }
    return status;
  }
  status = qpd_endTransaction(transaction);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logError(kTag, "Failed in end set transaction in %s with error: %d", operation, status);
    qpd_rollbackTransaction(transaction);
    return kQpdErrTransaction;
  }
  return kQpdSuccess;
}

QpdStatus qpmDb::qpd_setValueWithFields(std::string& domain, std::string& subDomain, std::string& key,
                                        std::string& value) {
  platform::UserIdentityGuard asUser(UserOwningPath(path));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_setValueWithFields");
    return kQpdErrNotInitialized;
  }
  // The value may be empty, the three key parts may not. Together they are the primary key, so
  // writing the same three again replaces the stored value.
  if (domain.empty() || subDomain.empty() || key.empty()) {
    Logger::getInstance()->logWarn(kTag, "Invalid arguments to qpd_setValueWithFields");
    return kQpdErrInvalidArgs;
  }
  std::string transaction = kSetTransaction;
  QpdStatus status = beginWrite(transaction, "qpd_setValueWithFields");
  if (status != kQpdSuccess) return status;
  const std::string statement = std::string(kInsertOrReplace) + kSetStatement;
  // The order of the values must match the column list in kSetStatement, because the marks are
  // filled by position.
  status = executeGeneralSQLQuery(db, statement.c_str(), nullptr, {domain, subDomain, key, value});
  bool expected = true;
  // The status is tested first, so other errors do not use up the flag. The exchange is atomic: if
  // two threads are refused at once, one replaces the file and the other goes on to finishWrite.
  if (status == kQpdErrAuth && m_RecreateFileOnPermIssue.compare_exchange_strong(expected, false)) {
    Logger::getInstance()->logInfo(kTag, "Permission issue while setting value in database");
    qpd_rollbackTransaction(transaction);
    const int closed = sqlite3_close(db);
    if (closed != SQLITE_OK) sqlite3_close_v2(db);
    db = nullptr;
    // A refused close means the file is still in use, so it is left in place. The session is gone
    // in both cases, because `db` was cleared above.
    if (closed != SQLITE_OK) {
      Logger::getInstance()->logError(kTag, "Failed in closing the database");
    } else if (DeleteStoreFile(path)) {
      Logger::getInstance()->logInfo(kTag, kRecreatedMessage);
      // qpd_initDbWithPath assigns its argument to `path`, so it gets a separate copy.
      std::string reopen = path;
      qpd_initDbWithPath(reopen, true);
    } else {
      Logger::getInstance()->logError(kTag, "Failed in deleting the database file");
    }
    // The error is returned even when the new store opened well: it is empty, and the value that
    // was to be written is not in it. The caller has to write again.
    return kQpdErrAuth;
  }
  return finishWrite(status, transaction, "qpd_setValueWithFields");
}

// Without a session the result is kQpdErrInvalidArgs, from the null check in
// executeQpmDataSQLQuery. Empty filters are left out, so three empty ones select the whole table.
// Fields whose columns were not asked for stay empty in the returned rows.
QpdStatus qpmDb::qpd_getRecordsWithFields(std::vector<std::string>& columns, std::string& domain,
                                          std::string& subDomain, std::string& key, std::vector<qpmData>& out,
                                          bool /*unused*/) {
  platform::UserIdentityGuard asUser(UserOwningPath(path));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (columns.empty()) {
    Logger::getInstance()->logWarn(kTag, "Invalid arguments to qpd_getRecordsWithFields");
    return kQpdErrInvalidArgs;
  }
  std::string statement = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!IsStoreColumn(columns[i])) {
      Logger::getInstance()->logWarn(kTag, "Invalid arguments to qpd_getRecordsWithFields");
      return kQpdErrInvalidArgs;
    }
    // {"key", "value"} gives "SELECT key,value"; the comma is put before each column but the
    // first.
    statement += (i ? "," : "") + columns[i];
  }
  statement += " FROM  qpm_data ";
  std::vector<std::string> params;
  createWhereClause(domain, subDomain, key, statement, params);
  return executeQpmDataSQLQuery(db, statement.c_str(), &out, params);
}

QpdStatus qpmDb::qpd_deleteRecordWithFields(std::string& domain, std::string& subDomain, std::string& key) {
  platform::UserIdentityGuard asUser(UserOwningPath(path));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_deleteRecordWithFields");
    return kQpdErrNotInitialized;
  }
  if (domain.empty() || subDomain.empty()) {
    Logger::getInstance()->logWarn(kTag, "Invalid arguments to qpd_deleteRecordWithFields");
    return kQpdErrInvalidArgs;
  }
  std::string transaction = kSetTransaction;
  QpdStatus status = beginWrite(transaction, "qpd_deleteRecordWithFields");
  if (status != kQpdSuccess) return status;
  std::string statement = "DELETE FROM qpm_data WHERE domain=? AND subDomain=?";
  std::vector<std::string> params{domain, subDomain};
  // An empty key widens the deletion to every record of the subDomain, so a caller that means one
  // record must make sure the key is filled. Deleting what does not exist succeeds.
  if (!key.empty()) {
    statement += " AND key=?";
    params.push_back(key);
  }
  status = executeGeneralSQLQuery(db, statement.c_str(), nullptr, params);
  return finishWrite(status, transaction, "qpd_deleteRecordWithFields");
}

// Opening a file does not prove that it can be written, so a dummy record is stored and removed.
// The result is that of the store step alone; a record left behind is replaced by the next probe.
// The probe uses the ordinary write path, so a permission error here can also replace the file.
QpdStatus qpmDb::qpd_checkDBfileWriteable() {
  std::string domain = "DummyDomain", subDomain = "DummySubDomain", key = "DummyKey", value = "DummyValue";
  const QpdStatus status = qpd_setValueWithFields(domain, subDomain, key, value);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logInfo(kTag, "Failed to set dummy record in qpm.db");
    return status;
  }
  if (qpd_deleteRecordWithFields(domain, subDomain, key) != kQpdSuccess) {
    Logger::getInstance()->logInfo(kTag, "Failed to delete dummy record entered in qpm.db");
  }
  return status;
}

QpdStatus qpmDb::qpd_closeSession() {
  platform::UserIdentityGuard asUser(UserOwningPath(path));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (db == nullptr) return kQpdSuccess;
  const QpdLimits limits = qpdLimits();
  int code = SQLITE_OK;
  for (int attempt = 0; attempt < limits.closeBusyTries; ++attempt) {
    code = sqlite3_close(db);
    // SQLite answers busy while statements are pending and keeps the connection usable, so waiting
    // and trying again makes sense. Other errors end the loop at once.
    if (code != SQLITE_BUSY) break;
    std::this_thread::sleep_for(limits.busyPause);
  }
  if (code == SQLITE_OK) {
    db = nullptr;
    return kQpdSuccess;
  }
  // `db` stays set after a failed close, so the session still counts as open and a later call can
  // try again.
  Logger::getInstance()->logWarn(kTag, "Failed to close qpm database with sqliteCloseStatus as %d", code);
  return code == SQLITE_BUSY ? kQpdErrBusy : qpdStatusFromSqlite(code);
}

QpdStatus qpmDb::qpd_tryDBDeleteRecreate() {
  platform::UserIdentityGuard asUser(UserOwningPath(path));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (db == nullptr) {
    Logger::getInstance()->logWarn(kTag, "QPM db is not initialized in qpd_tryDBDeleteRecreate");
    return kQpdErrNotInitialized;
  }
  // The session is closed first to release this object's hold on the file before it is deleted. A
  // failed close is logged and does not stop the deletion.
  const QpdStatus closed = qpd_closeSession();
  if (closed != kQpdSuccess) {
    Logger::getInstance()->logWarn(kTag, "QPM db session closing failed in qpd_tryDBDeleteRecreate with qpdStatus: %d ",
                                   closed);
  }
  if (!DeleteStoreFile(path)) {
    // Leaves the replacement to qpd_consumeRecreatedDB, which does its work only while this flag
    // is set.
    recreateFilePending = true;
    Logger::getInstance()->logInfo(
        kTag, "Deletion of corrup qpm.db file failed in qpd_tryDBDeleteRecreate - there might be other open handles");
    return closed;
  }
  Logger::getInstance()->logInfo(kTag, "Deleted corrupted qpm.db file successfully in qpd_tryDBDeleteRecreate");
  std::string reopen = path;
  const QpdStatus status = qpd_initDbWithPath(reopen, true);
  if (status != kQpdSuccess) {
    Logger::getInstance()->logInfo(kTag, "failed in recreating DB after corrupted DB deletion in qpd_tryDBDeleteRecreate");
  }
  return status;
}

QpdStatus qpmDb::qpd_consumeRecreatedDB() {
  platform::UserIdentityGuard asUser(UserOwningPath(path));
  if (!asUser.ok()) return kQpdErrGeneral;
  if (!recreateFilePending) {
    Logger::getInstance()->logTrace(kTag, "Sqlite db is already properly initialized so qpd_consumeRecreatedDB is a no-op");
    return kQpdSuccess;
  }
  std::string reopen = path;
  // The file still at the path is tried before another deletion. The order matters, since the
  // write probe needs the session that the first call opens; the flag is cleared only when both
  // succeed.
  if (qpd_initDbWithPath(reopen, false) == kQpdSuccess && qpd_checkDBfileWriteable() == kQpdSuccess) {
    recreateFilePending = false;
    return kQpdSuccess;
  }
  Logger::getInstance()->logTrace(kTag, "failed in qpd_initDbWithPath in qpd_consumeRecreatedDB");
  return qpd_tryDBDeleteRecreate();
}
