/*
 * Exercises the database layer on real SQLite files: creation with owners and modes, handling of
 * outside texts, the choice between replacing and keeping a file, failing statements, locks held
 * by another process and planted links. Set and Values go through the session under test, while
 * Rows and Exec open connections of their own, so the file is judged independently of that
 * session. The statement fault is not tied to a qpmDb object, so a test that sets one clears it
 * again before it inspects the file.
 */
#include "preferences/qpm_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "preferences/tests/store_sandbox.h"

namespace {

using qpmtest::ForkedChild;
using qpmtest::ModeOf;
using qpmtest::OwnerOf;
using qpmtest::StoreSandbox;

// Rows of a query on the file, each as "a|b|c", through a connection of its own.
std::vector<std::string> Rows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Read-only, so looking at a missing file does not create it. A failed open or query leaves the
  // list empty or short, which the comparison in the test then reports.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          std::string row;
          // A NULL column reads as empty text, since building a string from a null pointer is
          // undefined.
          for (int c = 0; c < columns; ++c) row += (c ? "|" : "") + std::string(values[c] ? values[c] : "");
          // SQLite's callback is a plain function pointer, so the lambda captures nothing and gets
          // the list through the void pointer. A result other than 0 would stop the query.
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this helper alone; the calling test records the failure but goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// Parameters by value let the tests pass literals and still hand named strings to the session.
QpdStatus Set(qpmDb& db, std::string domain, std::string subDomain, std::string key, std::string value) {
  return db.qpd_setValueWithFields(domain, subDomain, key, value);
}

std::vector<std::string> Values(qpmDb& db, std::string domain, std::string subDomain, std::string key) {
  std::vector<std::string> columns{"value"};
  std::vector<qpmData> rows;
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(db.qpd_getRecordsWithFields(columns, domain, subDomain, key, rows), kQpdSuccess);
  std::vector<std::string> values;
  for (const qpmData& row : rows) values.push_back(row.value);
  return values;
}

TEST(QpmDbTest, NewFileGetsFoldersSchemaAndMetaRowsForTheFolderOwner) {
  StoreSandbox sandbox;
  std::string path = sandbox.home + "/.local/share/Morva/QUIL/qpm.db";
  // Creates the path only down to share and gives it to the user, so openSession has to make Morva
  // and QUIL itself. Their owner must then follow the folder above them and not the process that
  // runs the test.
  std::filesystem::create_directories(sandbox.home + "/.local/share");
  chown((sandbox.home + "/.local").c_str(), qpmtest::kUserId, qpmtest::kGroupId);
  chown((sandbox.home + "/.local/share").c_str(), qpmtest::kUserId, qpmtest::kGroupId);
  {
    qpmDb db;
    ASSERT_EQ(db.qpd_openSession(path), kQpdSuccess);
    EXPECT_TRUE(db.qpd_isInitialized());
  }
  EXPECT_EQ(Rows(path, "select key, value from qpm_meta order by key"),
            (std::vector<std::string>{"schema_compatibility_version|1", "schema_version|1"}));
  EXPECT_EQ(Rows(path, "select name from sqlite_master where type='table' order by name"),
            (std::vector<std::string>{"qpm_data", "qpm_meta"}));
  for (const std::string& folder : std::vector<std::string>{sandbox.home + "/.local/share/Morva", sandbox.home + "/.local/share/Morva/QUIL"}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    EXPECT_EQ(OwnerOf(folder), qpmtest::kUserId) << folder;
  }
  // The file holds the user's stored values, so group and others get no access at all.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(OwnerOf(path), qpmtest::kUserId);

  // Reopening keeps the data and puts a widened mode back to 0600.
  chmod(path.c_str(), 0644);
  qpmDb again;
  ASSERT_EQ(again.qpd_openSession(path), kQpdSuccess);
  EXPECT_EQ(ModeOf(path), 0600u);
  // Still two rows: reopening has neither added the meta rows a second time nor lost them.
  EXPECT_EQ(Rows(path, "select count(*) from qpm_meta"), (std::vector<std::string>{"2"}));
}

TEST(QpmDbTest, OutsideTextsAreValuesNeverStatements) {
  StoreSandbox sandbox;
  std::string path = sandbox.dataFolder() + "/qpm.db";
  qpmDb db;
  ASSERT_EQ(db.qpd_openSession(path), kQpdSuccess);
  // A witness row that none of the texts below may change or delete.
  ASSERT_EQ(Set(db, "D", "S", "other", "untouched"), kQpdSuccess);
  // Pasted into a statement, these would end the literal, widen a condition to every row or
  // comment out the rest. Passed as values they are ordinary text.
  const std::string hostile[] = {"it's", "a'); DROP TABLE qpm_data; --", "x' OR '1'='1", "back\\slash", "semi;colon",
                                 "Grüße 🌍", "\"double\"", "--"};
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    // Uses the text in all four fields first, then below as key and value next to the witness row.
    ASSERT_EQ(Set(db, text, text, text, text), kQpdSuccess);
    EXPECT_EQ(Values(db, text, text, text), (std::vector<std::string>{text}));
    ASSERT_EQ(Set(db, "D", "S", text, text), kQpdSuccess);
    EXPECT_EQ(Values(db, "D", "S", text), (std::vector<std::string>{text}));
  }
  // A key that reads as a condition matches only itself, and deleting it removes only it.
  std::string domain = "D", subDomain = "S", key = "x' OR '1'='1";
  // If the key were read as a condition, '1'='1' would hold for every row and the witness would go
  // too.
  ASSERT_EQ(db.qpd_deleteRecordWithFields(domain, subDomain, key), kQpdSuccess);
  EXPECT_EQ(Values(db, "D", "S", "other"), (std::vector<std::string>{"untouched"}));
  EXPECT_EQ(Values(db, "D", "S", key), std::vector<std::string>{});
  // Eight texts with two rows each make 16, plus the witness, minus the deleted row: 16 again.
  EXPECT_EQ(Rows(path, "select count(*) from qpm_data"), (std::vector<std::string>{std::to_string(2 * std::size(hostile))}));

  // Only the store's own column names are accepted.
  std::vector<std::string> columns{"value FROM qpm_meta --"};
  std::vector<qpmData> rows;
  EXPECT_EQ(db.qpd_getRecordsWithFields(columns, domain, subDomain, key, rows), kQpdErrInvalidArgs);
}

TEST(QpmDbTest, SetReplacesAndDeleteWithoutKeyEmptiesTheSubDomain) {
  StoreSandbox sandbox;
  std::string path = sandbox.dataFolder() + "/qpm.db";
  qpmDb db;
  ASSERT_EQ(db.qpd_openSession(path), kQpdSuccess);
  ASSERT_EQ(Set(db, "D", "S", "k", "first"), kQpdSuccess);
  ASSERT_EQ(Set(db, "D", "S", "k", "second"), kQpdSuccess);
  // An empty value is a row of its own: reading it gives one empty text, whereas a missing key
  // gives no rows.
  ASSERT_EQ(Set(db, "D", "S", "k2", ""), kQpdSuccess);
  // Same domain and key but another sub-domain, to show that the delete below stays within S.
  ASSERT_EQ(Set(db, "D", "T", "k", "kept"), kQpdSuccess);
  EXPECT_EQ(Values(db, "D", "S", "k"), (std::vector<std::string>{"second"}));
  EXPECT_EQ(Values(db, "D", "S", "k2"), (std::vector<std::string>{""}));
  EXPECT_EQ(Set(db, "", "S", "k", "v"), kQpdErrInvalidArgs);
  // noKey stays empty, which makes the delete cover the whole sub-domain.
  std::string domain = "D", subDomain = "S", noKey;
  ASSERT_EQ(db.qpd_deleteRecordWithFields(domain, subDomain, noKey), kQpdSuccess);
  EXPECT_EQ(Values(db, "D", "S", ""), std::vector<std::string>{});
  EXPECT_EQ(Values(db, "D", "T", "k"), (std::vector<std::string>{"kept"}));
  ASSERT_EQ(db.qpd_closeSession(), kQpdSuccess);
  // Closing a closed session succeeds, but using it afterwards is reported as not initialised.
  EXPECT_EQ(db.qpd_closeSession(), kQpdSuccess);
  EXPECT_EQ(Set(db, "D", "S", "k", "v"), kQpdErrNotInitialized);
}

TEST(QpmDbTest, OpenRecreatesOnlyFilesThatCannotBeTheStore) {
  StoreSandbox sandbox;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    // Called with the text of a statement: an SQLite error code makes that statement fail, 0 lets
    // it run, and a null function means no faults.
    std::function<int(const std::string& sql)> fault;
    QpdStatus expected;
    bool recreated;  // the file was replaced by an empty store
  };
  // The dividing line is what the check learned. In the first three cases the content itself shows
  // that the file is not a store, so it is replaced. In the last two the check could not finish,
  // so nothing is known about the content and the file must survive.
  const Case cases[] = {
      {"garbage file", [](const std::string& p) { testsupport::WriteFile(p, std::string(4096, 'g')); }, nullptr,
       kQpdSuccess, true},
      {"another program's SQLite file",
       [](const std::string& p) { Exec(p, "create table other (a); insert into other values ('theirs')"); }, nullptr,
       kQpdSuccess, true},
      {"only one of the store's tables",
       [](const std::string& p) { Exec(p, "CREATE TABLE qpm_meta ( key varchar(25), value TEXT )"); }, nullptr,
       kQpdSuccess, true},
      {"I/O error during the schema check",
       [](const std::string& p) { Exec(p, "create table other (a); insert into other values ('theirs')"); },
       [](const std::string& sql) { return sql.rfind("select count(*) from sqlite_master", 0) == 0 ? SQLITE_IOERR : 0; },
       kQpdErrIO, false},
      {"disk full during the schema check",
       [](const std::string& p) { Exec(p, "create table other (a); insert into other values ('theirs')"); },
       [](const std::string& sql) { return sql.find("qpm_meta") != std::string::npos ? SQLITE_FULL : 0; }, kQpdErrIO,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = sandbox.dataFolder() + "/qpm.db";
    // Removes what the case before left, so prepare starts from nothing.
    std::filesystem::remove(path);
    c.prepare(path);
    // Read before the open, to compare byte for byte when the file must be kept.
    const std::string before = testsupport::ReadFile(path);
    SetStatementFaultForTesting(c.fault);
    qpmDb db;
    EXPECT_EQ(db.qpd_openSession(path), c.expected);
    SetStatementFaultForTesting(nullptr);
    EXPECT_EQ(db.qpd_isInitialized(), c.expected == kQpdSuccess);
    if (c.recreated) {
      EXPECT_EQ(Rows(path, "select name from sqlite_master where type='table' order by name"),
                (std::vector<std::string>{"qpm_data", "qpm_meta"}));
    } else {
      EXPECT_EQ(testsupport::ReadFile(path), before);
    }
  }
}

TEST(QpmDbTest, FailedSchemaCreationLeavesNoHalfMadeStore) {
  StoreSandbox sandbox;
  std::string path = sandbox.dataFolder() + "/qpm.db";
  struct Case {
    const char* name;
    const char* statement;  // the statement that fails
    // One failure lets a second attempt succeed; 100 is meant to outlast whatever attempts the
    // open makes.
    int failures;           // how many times it fails
    QpdStatus expected;
  };
  const Case cases[] = {
      {"meta row once: the file is made again", "INSERT OR REPLACE INTO qpm_meta", 1, kQpdSuccess},
      {"end of creation once", "END TRANSACTION \"CREATE DB\"", 1, kQpdSuccess},
      {"meta row always: no file stays", "INSERT OR REPLACE INTO qpm_meta", 100, kQpdErrIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    // Shared, because std::function may copy the lambda and the copies must count down together.
    auto left = std::make_shared<int>(c.failures);
    std::string statement = c.statement;
    SetStatementFaultForTesting([left, statement](const std::string& sql) {
      // The prefix is tested first, so other statements do not use up the failures. With a count
      // of 1 the first match fails and later ones run.
      return sql.rfind(statement, 0) == 0 && (*left)-- > 0 ? SQLITE_IOERR : 0;
    });
    qpmDb db;
    EXPECT_EQ(db.qpd_openSession(path), c.expected);
    SetStatementFaultForTesting(nullptr);
    if (c.expected == kQpdSuccess) {
      // Both meta rows must be there: a store with one of them would be half made.
      EXPECT_EQ(Rows(path, "select count(*) from qpm_meta"), (std::vector<std::string>{"2"}));
    } else {
      // A file left behind without its full schema would be taken for a store, or for a foreign
      // file, at the next open.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// A second process holds the database: a write transaction (busy writers) or an exclusive one (busy readers).
class HeldDatabase {
 public:
  HeldDatabase(const std::string& path, const char* begin)
      : child([path, begin](int fd) {
          sqlite3* db = nullptr;
          sqlite3_open(path.c_str(), &db);
          // The transaction is left open on purpose: its lock lasts as long as the child sits in
          // pause().
          const int result = sqlite3_exec(db, begin, nullptr, nullptr, nullptr);
          ForkedChild::ReportInt(fd, result);
          pause();
        }) {
    // Waits for the child's report, so once the constructor returns the lock is held, or started
    // shows why not.
    started = child.NextInt();
  }
  ForkedChild child;
  int started = -1;
};

TEST(QpmDbTest, HeldWriteLockGivesBusyAfterEveryRunAndKeepsFileAndRows) {
  StoreSandbox sandbox;
  std::string path = sandbox.dataFolder() + "/qpm.db";
  qpmDb db;
  ASSERT_EQ(db.qpd_openSession(path), kQpdSuccess);
  ASSERT_EQ(Set(db, "D", "S", "k", "before"), kQpdSuccess);
  {
    // An immediate transaction takes the write lock but still admits readers, which is why the old
    // value can be read while the write is refused.
    HeldDatabase holder(path, "BEGIN IMMEDIATE");
    ASSERT_EQ(holder.started, SQLITE_OK);
    std::atomic<int> runs{0};
    // Counts statements and returns 0, so it disturbs none of them; the busy results come from the
    // real lock.
    SetStatementFaultForTesting([&runs](const std::string& sql) {
      // A plain BEGIN TRANSACTION takes no lock yet and succeeds the first time. The insert is
      // what meets the held lock and is repeated.
      if (sql.rfind("BEGIN TRANSACTION", 0) == 0 || sql.rfind("INSERT", 0) == 0) ++runs;
      return 0;
    });
    EXPECT_EQ(Set(db, "D", "S", "k", "during"), kQpdErrBusy);
    SetStatementFaultForTesting(nullptr);
    EXPECT_EQ(runs.load(), 1 + qpdLimits().busyRuns);  // the begin, then every run of the insert
    EXPECT_EQ(Values(db, "D", "S", "k"), (std::vector<std::string>{"before"}));
  }
  // The holder is gone with its block, so the same session must be able to write again without
  // being reopened.
  EXPECT_EQ(Set(db, "D", "S", "k", "after"), kQpdSuccess);
  EXPECT_EQ(Values(db, "D", "S", "k"), (std::vector<std::string>{"after"}));
}

TEST(QpmDbTest, BusyDuringTheSchemaCheckKeepsTheStore) {
  StoreSandbox sandbox;
  std::string path = sandbox.dataFolder() + "/qpm.db";
  {
    qpmDb db;
    ASSERT_EQ(db.qpd_openSession(path), kQpdSuccess);
    ASSERT_EQ(Set(db, "D", "S", "k", "kept"), kQpdSuccess);
  }
  {
    // An exclusive transaction keeps out readers as well, so the open cannot even look at the
    // tables.
    HeldDatabase holder(path, "BEGIN EXCLUSIVE");
    ASSERT_EQ(holder.started, SQLITE_OK);
    qpmDb db;
    // Busy says nothing about the content. Treating it like a foreign file would delete a good
    // store that another process is using.
    EXPECT_EQ(db.qpd_openSession(path), kQpdErrBusy);
    EXPECT_FALSE(db.qpd_isInitialized());
  }
  EXPECT_EQ(Rows(path, "select value from qpm_data"), (std::vector<std::string>{"kept"}));
}

// The user plants links where root is about to make the store: root never writes through them.
TEST(QpmDbTest, RootNeverWritesThroughLinksTheUserPlanted) {
  // Needs root, both to act as another user and because the case is about root's wider rights.
  if (!testsupport::RootSkipReason().empty()) GTEST_SKIP() << testsupport::RootSkipReason();
  StoreSandbox sandbox;
  const std::string target = sandbox.root + "/root-only";
  std::filesystem::create_directories(target);
  // Its text shows whether anything was written through a link.
  testsupport::WriteFile(target + "/qpm.db", "root's own file");
  const std::string folder = sandbox.home + "/planted";
  std::filesystem::create_directories(folder);
  // The user must own this folder to be able to plant links in it.
  chown(folder.c_str(), qpmtest::kUserId, qpmtest::kGroupId);
  struct Case {
    const char* name;
    std::string link;     // what the user plants
    std::string pointTo;  // and where it points
    std::string dbPath;
    QpdStatus expected;   // on success the link has been replaced by the user's own store
  };
  // A link in place of the file itself can be removed and a real file made in the user's folder. A
  // link in the folder path would lead the whole store elsewhere, so the open is refused.
  const Case cases[] = {
      {"the database file is a link", folder + "/a.db", target + "/qpm.db", folder + "/a.db", kQpdSuccess},
      {"the database's folder is a link", folder + "/QUIL", target, folder + "/QUIL/qpm.db", kQpdErrFile},
      {"a folder above it is a link", folder + "/Morva", target, folder + "/Morva/QUIL/qpm.db", kQpdErrFile},
      {"a dangling link to a file root would make", folder + "/b.db", target + "/new.db", folder + "/b.db",
       kQpdSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made as the user, so the link carries the user's ownership as a planted one would.
    ASSERT_EQ(testsupport::RunAsUser([&] { return symlink(c.pointTo.c_str(), c.link.c_str()) == 0 ? 0 : 1; }), 0);
    std::string path = c.dbPath;
    qpmDb db;
    EXPECT_EQ(db.qpd_openSession(path), c.expected);
    EXPECT_EQ(testsupport::ReadFile(target + "/qpm.db"), "root's own file");
    EXPECT_FALSE(std::filesystem::exists(target + "/new.db"));
    // Still one entry, qpm.db: this also catches a journal file or a QUIL folder made by way of
    // the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), std::filesystem::directory_iterator()), 1);
    if (c.expected == kQpdSuccess) {
      // Success must mean a real file that belongs to the user, not a link that was followed.
      EXPECT_FALSE(std::filesystem::is_symlink(c.dbPath));
      EXPECT_EQ(OwnerOf(c.dbPath), qpmtest::kUserId);
    }
  }
}

}  // namespace
