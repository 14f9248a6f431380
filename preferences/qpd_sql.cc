/*
 * Takes a statement through three layers: the two execute functions supply a row callback and turn
 * the final code into a QpdStatus, RunWithRetries repeats a busy run, and RunOnce talks to SQLite.
 * Codes and messages travel up in a Run and are logged after the last attempt. createWhereClause
 * stands beside this path and prepares clause text and values for it.
 */
#include "preferences/qpd_sql.h"

#include <mutex>
#include <thread>

#include "foundation/logger.h"

namespace {

constexpr char kTag[] = "QPM";

std::mutex g_faultMutex;
QpdStatementFault g_fault;  // guarded by g_faultMutex

// The hook runs while g_faultMutex is held, so it must not run statements through this layer or
// replace itself.
int InjectedFault(const std::string& sql) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  return g_fault ? g_fault(sql) : SQLITE_OK;
}

struct Run {
  int code = SQLITE_OK;
  std::string message;
};

using RowFn = std::function<void(int columns, const char* const* values, const char* const* names)>;

// One run of the statement: prepare, bind, step through the rows.
Run RunOnce(sqlite3* db, const std::string& sql, const std::vector<std::string>& params, const RowFn& onRow) {
  // An injected fault returns before anything is prepared, so the row callback is not called. The
  // text comes from sqlite3_errstr because the connection has recorded no such error.
  if (int fault = InjectedFault(sql); fault != SQLITE_OK) return {fault, sqlite3_errstr(fault)};
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (code != SQLITE_OK) {
    // The message is copied before the statement is finalised, since SQLite may overwrite its own
    // buffer on a later call.
    Run run{code, sqlite3_errmsg(db)};
    sqlite3_finalize(statement);
    return run;
  }
  for (size_t i = 0; i < params.size() && code == SQLITE_OK; ++i) {
    // SQLite numbers parameters from 1, so params[0] fills the first "?". More values than marks
    // ends the loop with an error code.
    code = sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                             SQLITE_TRANSIENT);
  }
  if (code == SQLITE_OK) {
    const int columns = sqlite3_column_count(statement);
    std::vector<const char*> values(columns), names(columns);
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        // These pointers hold only until the next step, so a row callback must copy what it keeps.
        // An SQL NULL arrives as a null pointer.
        values[c] = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        names[c] = sqlite3_column_name(statement, c);
      }
      if (onRow) onRow(columns, values.data(), names.data());
    }
    if (code == SQLITE_DONE) code = SQLITE_OK;
  }
  Run run{code, code == SQLITE_OK ? "" : sqlite3_errmsg(db)};
  sqlite3_finalize(statement);
  return run;
}

// Runs the statement, again after a pause while the database is busy; the last run's result.
Run RunWithRetries(sqlite3* db, const std::string& sql, const std::vector<std::string>& params, const RowFn& onRow) {
  const QpdLimits limits = qpdLimits();
  Run run;
  for (int attempt = 0; attempt < limits.busyRuns; ++attempt) {
    run = RunOnce(db, sql, params, onRow);
    // The low byte is the primary code, so extended busy codes are retried too: 517 & 0xFF is 5,
    // SQLITE_BUSY.
    if ((run.code & 0xFF) != SQLITE_BUSY) break;
    std::this_thread::sleep_for(limits.busyPause);
  }
  return run;
}

}  // namespace

QpdLimits& qpdLimits() {
  static QpdLimits limits;
  return limits;
}

// The grouping decides the fate of a store file: qpm_db.cc may delete it on kQpdErrAuth or
// kQpdErrCorrupt and keeps an existing one on busy or I/O errors while opening.
QpdStatus qpdStatusFromSqlite(int sqliteResult) {
  switch (sqliteResult & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kQpdSuccess;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return kQpdErrAuth;
    case SQLITE_BUSY:
      return kQpdErrBusy;
    case SQLITE_NOMEM:
      return kQpdErrNoMemory;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return kQpdErrIO;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kQpdErrCorrupt;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY:
      return kQpdErrNotFound;
    case SQLITE_CONSTRAINT:
      return kQpdErrConstraint;
    default:
      return kQpdErrGeneral;
  }
}

// A query without rows succeeds and leaves `out` as the caller passed it; an SQL NULL sets it to
// empty text.
QpdStatus executeGeneralSQLQuery(sqlite3* db, const char* sql, std::string* out,
                                 const std::vector<std::string>& params) {
  if (db == nullptr || sql == nullptr) return kQpdErrInvalidArgs;
  // Every column value of every row in turn: the output ends as the last column of the last row.
  Run run = RunWithRetries(db, sql, params, [out](int columns, const char* const* values, const char* const*) {
    if (out == nullptr) return;
    for (int c = 0; c < columns; ++c) *out = values[c] ? values[c] : "";
  });
  if (run.code == SQLITE_OK) return kQpdSuccess;
  Logger::getInstance()->logWarn(kTag, "Error could not executeGeneralSQLQuery. error :%d errorMsg: %s", run.code,
                                 run.message.c_str());
  Logger::getInstance()->logWarn(kTag, "Sql Query Failed %s.", sql);
  return qpdStatusFromSqlite(run.code);
}

QpdStatus executeQpmDataSQLQuery(sqlite3* db, const char* sql, std::vector<qpmData>* out,
                                 const std::vector<std::string>& params) {
  if (db == nullptr || sql == nullptr) {
    Logger::getInstance()->logWarn(kTag, "Invalid arguments to executeQpmDataSQLQuery");
    return kQpdErrInvalidArgs;
  }
  // Columns are matched by exact name, not position, and a row with no known column is dropped.
  // Rows are appended, so earlier content of `out` stays.
  Run run = RunWithRetries(db, sql, params, [out](int columns, const char* const* values, const char* const* names) {
    if (out == nullptr || names == nullptr || values == nullptr) {
      Logger::getInstance()->logWarn(kTag, "Invalid arguments to sqlQpmDataCallback");
      return;
    }
    qpmData row;
    bool any = false;
    for (int c = 0; c < columns; ++c) {
      if (names[c] == nullptr) continue;
      const std::string name = names[c];
      std::string* field = name == "domain"      ? &row.domain
                           : name == "subDomain" ? &row.subDomain
                           : name == "key"       ? &row.key
                           : name == "value"     ? &row.value
                                                 : nullptr;
      if (field == nullptr) continue;
      any = true;
      if (values[c] != nullptr) *field = values[c];
    }
    if (any) out->push_back(row);
  });
  if (run.code == SQLITE_OK) return kQpdSuccess;
  Logger::getInstance()->logWarn(kTag, "Error could not executeGeneralSQLQuery. error :%d errorMsg:%s", run.code,
                                 run.message.c_str());
  Logger::getInstance()->logWarn(kTag, "Sql Query Failed %s.", sql);
  return qpdStatusFromSqlite(run.code);
}

void createWhereClause(std::string& domain, std::string& subDomain, std::string& key, std::string& out,
                       std::vector<std::string>& params) {
  if (domain.empty() && subDomain.empty() && key.empty()) {
    Logger::getInstance()->logDebug(kTag, "since all where clauses are empty, not required to create where clause");
    return;
  }
  const std::pair<const char*, std::string*> fields[] = {{"domain", &domain}, {"subDomain", &subDomain}, {"key", &key}};
  std::string clause = "WHERE ";
  bool first = true;
  // Text and values grow in the same pass, which keeps marks and parameters aligned: domain "a"
  // and key "k" give "WHERE domain = ? AND key = ?" with {"a", "k"}.
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    if (!first) clause += " AND ";
    clause += std::string(name) + " = ?";
    params.push_back(*value);
    first = false;
  }
  out += clause;
}

void SetStatementFaultForTesting(QpdStatementFault fault) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = std::move(fault);
}
