// The preferences database's statement runner: runs one SQL statement with its values bound as parameters,
// retries while the database is busy, maps SQLite results to the store's QpdStatus codes and hands rows to a
// callback. Statement texts carry "?" where outside values go, so no value can change what a statement does.
//
// Thread rules: any thread, one connection per thread at a time. The limits and the fault hook are set (tests)
// before other threads use the store.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Results of the database layer; 0 is success.
enum QpdStatus : unsigned {
  kQpdSuccess = 0,
  kQpdErrNotInitialized = 1,
  kQpdErrNoMemory = 3,
  kQpdErrIO = 4,
  kQpdErrConstraint = 6,
  kQpdErrNotFound = 8,
  kQpdErrInvalidArgs = 10,
  kQpdErrAuth = 11,
  kQpdErrGeneral = 12,
  kQpdErrBusy = 14,
  kQpdErrFile = 17,
  kQpdErrCorrupt = 18,
  kQpdErrTransaction = 19,
};

// Delays and limits of the database layer.
struct QpdLimits {
  int busyRuns = 6;                                   // runs of a statement while the database answers busy
  std::chrono::milliseconds busyPause{500};           // pause after each busy run
  int busyTimeoutMs = 2000;                           // SQLite's own wait per statement
  int closeBusyTries = 6;                             // close attempts while statements are pending
};
QpdLimits& qpdLimits();

// One row read back from qpm_data; a field is empty when the row carries no such column.
struct qpmData {
  std::string domain;
  std::string subDomain;
  std::string key;
  std::string value;
};

QpdStatus qpdStatusFromSqlite(int sqliteResult);

QpdStatus executeGeneralSQLQuery(sqlite3* db, const char* sql, std::string* out,
                                 const std::vector<std::string>& params = {});
QpdStatus executeQpmDataSQLQuery(sqlite3* db, const char* sql, std::vector<qpmData>* out,
                                 const std::vector<std::string>& params = {});

// Appends "WHERE <field> = ?" parts for the non-empty fields (domain, subDomain, key, joined by " AND ") to `out`
// and their values to `params`; nothing when all three are empty.
void createWhereClause(std::string& domain, std::string& subDomain, std::string& key, std::string& out,
                       std::vector<std::string>& params);

// Tests only: called with each statement text before it runs; a non-zero SQLite code fails that run with it
// (SQLITE_BUSY counts as a busy run). An empty function removes the hook.
using QpdStatementFault = std::function<int(const std::string& sql)>;
void SetStatementFaultForTesting(QpdStatementFault fault);
