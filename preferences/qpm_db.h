// qpmDb: one session on the preferences database "qpm.db": open (creating the file, its folder and the schema),
// records set, read and deleted in named transactions, and recovery of a damaged store by deleting and making it
// again. Values reach it already encrypted and leave it as stored.
//
// A file is deleted only when it cannot be the store: corrupt or not a database, not openable, without the
// store's tables, or (once per process) refusing a write. A busy, failing or full disk closes the session and
// keeps the file. The file is 0600 and its folders 0700; what a root process makes in a user's folder is given to
// the owner of that folder (SQLite gives its journal the file's owner).
//
// Thread rules: one session belongs to one thread at a time. m_RecreateFileOnPermIssue is process-wide and atomic.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include "preferences/qpd_sql.h"

class qpmDb {
 public:
  qpmDb() = default;
  ~qpmDb();
  qpmDb(const qpmDb&) = delete;
  qpmDb& operator=(const qpmDb&) = delete;

  QpdStatus qpd_openSession(std::string& path, bool unused = false);
  QpdStatus qpd_initDbWithPath(std::string& path, bool create);
  QpdStatus qpd_createUpdateDb();
  QpdStatus qpd_createQPDSchema();
  QpdStatus qpd_updateQPDSchema();
  QpdStatus qpd_getQpdSchemaVersion(std::string& schemaVersion, std::string& compatibilityVersion);

  QpdStatus executeTransaction(std::string& command, std::string& name);
  QpdStatus qpd_beginTransaction(std::string& name);
  QpdStatus qpd_rollbackTransaction(std::string& name);
  QpdStatus qpd_endTransaction(std::string& name);

  QpdStatus qpd_setValueWithFields(std::string& domain, std::string& subDomain, std::string& key, std::string& value);
  QpdStatus qpd_getRecordsWithFields(std::vector<std::string>& columns, std::string& domain, std::string& subDomain,
                                     std::string& key, std::vector<qpmData>& out, bool unused = false);
  QpdStatus qpd_deleteRecordWithFields(std::string& domain, std::string& subDomain, std::string& key);
  QpdStatus qpd_checkDBfileWriteable();

  QpdStatus qpd_tryDBDeleteRecreate();
  QpdStatus qpd_consumeRecreatedDB();
  QpdStatus qpd_closeSession();
  bool qpd_isInitialized() const { return db != nullptr; }

  // Encrypts a value for storage with the store's key table (see qpm_lib.h).
  QpdStatus qpd_tryEncrypting(const char*& value, std::string& out);

  // The permission recovery of a write runs at most once per process.
  static std::atomic<bool> m_RecreateFileOnPermIssue;

  const std::string& dbPath() const { return path; }
  bool recreatePending() const { return recreateFilePending; }

 private:
  // The frame of a write in the "setValueTransaction": begun, then ended after the statement's success or rolled
  // back after its failure; `operation` names the caller in the log.
  QpdStatus beginWrite(std::string& transaction, const char* operation);
  QpdStatus finishWrite(QpdStatus status, std::string& transaction, const char* operation);

  sqlite3* db = nullptr;
  std::string path;
  bool recreateFilePending = false;
};
