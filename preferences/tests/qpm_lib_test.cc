/*
 * Drives the store's entry points against real SQLite files in a sandbox: values go in through
 * qpm_setValueForKey, come back through ReadValue's size call and fetch call, and are compared
 * with the raw row that StoredText fetches over its own connection. A StoreSandbox is built before
 * the first reference of a test, because it sets the user, the key material and the limits the
 * store works with, and empties the process-wide key table. Tests that change the user, the
 * machine or the process reset that table again before opening the next reference. The two tests
 * on root and user sharing files need root and fork a child that drops to the user.
 */
#include "preferences/qpm_lib.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "platform/user_identity.h"
#include "preferences/tests/store_sandbox.h"

namespace {

using qpmtest::ForkedChild;
using qpmtest::ModeOf;
using qpmtest::OwnerOf;
using qpmtest::ReadValue;
using qpmtest::StoreSandbox;

// The stored text of one record, read past the store.
std::string StoredText(const std::string& path, const std::string& key) {
  std::string value = "<none>";
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Matches on the key alone, without domain or sub domain, so a key should be unique within the
  // file a test inspects.
  if (sqlite3_prepare_v2(db, "select value from qpm_data where key = ?", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // The column's text belongs to the statement and is gone after the finalize below, so it is
    // copied into the string here.
    if (sqlite3_step(statement) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements. Both calls accept null.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// Holds one reference for a scope. Declared after the sandbox, it is freed before the sandbox
// restores the shared settings.
struct Ref {
  explicit Ref(const char* path) : ref(qpm_createLibRef(path)) {}
  // Also right after a failed creation: freeing a null reference returns 0.
  ~Ref() { qpm_freeLibRef(&ref); }
  QPMLibStruct* ref;
};

// A null path selects the console user's default database.
TEST(QpmLibTest, ValuesRoundTripEncryptedInTheUsersDefaultFile) {
  StoreSandbox sandbox;
  Ref store(nullptr);
  ASSERT_NE(store.ref, nullptr);
  EXPECT_EQ(store.ref->path, sandbox.defaultDb());
  // The quotes and the SQL text would break or end a statement built by plain joining; the others
  // cover backslashes, multi-byte characters and the empty value.
  const std::string values[] = {"plain", "it's", "a'); DROP TABLE qpm_data; --", "back\\slash;--", "Grüße 🌍", ""};
  int n = 0;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // Each value gets its own key, key0 to key5, so StoredText cannot pick up the row of an
    // earlier value.
    const std::string key = "key" + std::to_string(n++);
    ASSERT_EQ(qpm_setValueForKey(store.ref, "QUIL", "Sub", key.c_str(), value.c_str()), 0);
    // Starts as something other than any tested value, so the empty case passes only if the read
    // really assigned it.
    std::string back = "unset";
    ASSERT_EQ(ReadValue(store.ref, "QUIL", "Sub", key.c_str(), back), 0);
    EXPECT_EQ(back, value);
    const std::string stored = StoredText(sandbox.defaultDb(), key);
    if (value.empty()) {
      EXPECT_EQ(stored, "");  // the empty value is stored as it is
    } else {
      EXPECT_NE(stored, value);
      EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
    }
  }
  EXPECT_EQ(ModeOf(sandbox.defaultDb()), 0600u);
  EXPECT_EQ(OwnerOf(sandbox.defaultDb()), qpmtest::kUserId);
}

TEST(QpmLibTest, SizesBuffersAndArguments) {
  StoreSandbox sandbox;
  Ref store((sandbox.dataFolder() + "/qpm.db").c_str());
  ASSERT_NE(store.ref, nullptr);
  ASSERT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", "12345"), 0);

  int size = 0;
  // A null data pointer asks for the size only. "12345" needs 6 bytes: five characters and the
  // terminator.
  EXPECT_EQ(qpm_getValueForKey(store.ref, "D", "S", "k", nullptr, &size, true), 0);
  EXPECT_EQ(size, 6);
  char buffer[8];
  // Filled with x so that the zero-filling checked further down cannot come from the buffer's
  // earlier content.
  memset(buffer, 'x', sizeof(buffer));
  char* data = buffer;
  size = 5;  // the value's length: one short
  EXPECT_EQ(qpm_getValueForKey(store.ref, "D", "S", "k", &data, &size, true), -4);
  EXPECT_EQ(size, 6);
  // A negative size must count as too small, not turn into a huge unsigned length.
  size = -1;
  EXPECT_EQ(qpm_getValueForKey(store.ref, "D", "S", "k", &data, &size, true), -4);
  size = 8;
  EXPECT_EQ(qpm_getValueForKey(store.ref, "D", "S", "k", &data, &size, true), 0);
  EXPECT_STREQ(buffer, "12345");
  EXPECT_EQ(buffer[7], '\0');  // the rest is zero-filled
  EXPECT_EQ(qpm_getValueForKey(store.ref, "D", "S", "never", nullptr, &size, true), -8);

  struct Case {
    const char* name;
    const char* domain;
    const char* subDomain;
    const char* key;
    const char* value;
  };
  // Null and empty names are refused alike. An empty value is missing from the list because it may
  // be stored.
  const Case cases[] = {{"null domain", nullptr, "S", "k", "v"}, {"null key", "D", "S", nullptr, "v"},
                        {"null value", "D", "S", "k", nullptr}, {"empty domain", "", "S", "k", "v"},
                        {"empty sub domain", "D", "", "k", "v"}, {"empty key", "D", "S", "", "v"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qpm_setValueForKey(store.ref, c.domain, c.subDomain, c.key, c.value), -3);
    // The null value case has valid names, so a read with them would find the record written above
    // instead of failing.
    if (c.value != nullptr) {
      EXPECT_EQ(qpm_getValueForKey(store.ref, c.domain, c.subDomain, c.key, nullptr, &size, true), -3);
    }
  }
  EXPECT_EQ(qpm_setValueForKey(nullptr, "D", "S", "k", "v"), -3);
  EXPECT_EQ(qpm_getValueForKey(store.ref, "D", "S", "k", nullptr, nullptr, true), -3);
}

TEST(QpmLibTest, ValuesOfAnotherUserOrMachineAreDeletedOnRead) {
  struct Case {
    const char* name;
    std::function<void(StoreSandbox&)> change;
  };
  // Each case changes one thing the keys depend on and leaves the rest alone.
  const Case cases[] = {
      {"another user name",
       [](StoreSandbox& s) { s.user.Set(platform::ConsoleUser{"someone", qpmtest::kUserId, qpmtest::kGroupId, s.home}); }},
      {"another machine id", [](StoreSandbox& s) { s.SetMachineId("ffffffffffffffffffffffffffffffff"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSandbox sandbox;
    const std::string path = sandbox.dataFolder() + "/qpm.db";
    {
      Ref store(path.c_str());
      ASSERT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", "secret"), 0);
    }
    c.change(sandbox);
    // Keys are kept for the whole process. Without this reset the new reference would still use
    // the old ones and the read would succeed.
    QPMLibStruct::ResetKeysForTesting();
    Ref store(path.c_str());
    std::string value = "unchanged";
    // The first read cannot decrypt the record, answers -10 and deletes it; the next one therefore
    // finds no record and answers -8. The caller's string is left alone both times.
    EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), -10);
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), -8);
    EXPECT_EQ(StoredText(path, "k"), "<none>");
  }
}

TEST(QpmLibTest, StoredTextThatIsNoCipherTextReadsAsUndecryptable) {
  StoreSandbox sandbox;
  const std::string path = sandbox.dataFolder() + "/qpm.db";
  Ref store(path.c_str());
  ASSERT_NE(store.ref, nullptr);
  // In turn: characters that are not hex, an odd number of digits, sixteen bytes in lower case and
  // seventeen bytes in upper case.
  const std::string texts[] = {"not hex", "ABC", "abcdef0123456789abcdef0123456789", "00112233445566778899AABBCCDDEEFF00"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string d = "D", s = "S", k = "k", v = text;
    // Writes below the encrypting entry point, so the text lands in the file exactly as given.
    ASSERT_EQ(store.ref->qpd_setValueWithFields(d, s, k, v), kQpdSuccess);
    std::string value;
    EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), -10);
    EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), -8);
  }
  // Read without decryption, the stored text comes back as it is.
  std::string d = "D", s = "S", k = "raw", v = "ABCD";
  ASSERT_EQ(store.ref->qpd_setValueWithFields(d, s, k, v), kQpdSuccess);
  int size = 0;
  ASSERT_EQ(qpm_getValueForKey(store.ref, "D", "S", "raw", nullptr, &size, false), 0);
  // Four characters and the terminator; the size counts the stored text because nothing was
  // decrypted.
  EXPECT_EQ(size, 5);
}

TEST(QpmLibTest, WithoutKeyMaterialNothingIsWritten) {
  StoreSandbox sandbox;
  // Must come before the first reference. The sandbox has just emptied the key table, so no keys
  // from earlier material can stand in.
  qpm::SetKeyMaterialFileForTesting(sandbox.root + "/absent");
  const std::string path = sandbox.dataFolder() + "/qpm.db";
  Ref store(path.c_str());
  // Opening works without key material; only a write that has to encrypt fails.
  ASSERT_NE(store.ref, nullptr);
  EXPECT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", "secret"), -1);
  EXPECT_EQ(StoredText(path, "k"), "<none>");
  EXPECT_EQ(qpm_setValueForKey(store.ref, "D", "S", "empty", ""), 0);  // nothing to encrypt
}

// A value the read side could never give back (it takes only UTF-8 texts) is refused by the write: nothing is
// stored, and the value there before stays readable.
TEST(QpmLibTest, AValueThatIsNotUtf8IsRefusedAndTheEarlierValueKept) {
  StoreSandbox sandbox;
  const std::string path = sandbox.dataFolder() + "/qpm.db";
  Ref store(path.c_str());
  ASSERT_NE(store.ref, nullptr);
  ASSERT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", "earlier"), 0);
  // Comparing the stored text as well shows that a refused write did not even encrypt the earlier
  // value anew.
  const std::string stored = StoredText(path, "k");
  struct Case {
    const char* name;
    std::string value;
  };
  // The first literal is split because a hex escape swallows every hex digit after it, and the
  // letter e is one. The second lacks its third byte, the third spells a slash in two bytes, and
  // the fourth would be U+D800.
  const Case cases[] = {
      {"a Latin-1 byte", "Gr\xfc\xdf" "e"},
      {"a cut sequence", "\xe2\x82"},
      {"an overlong form", "\xc0\xaf"},
      {"a surrogate", "\xed\xa0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", c.value.c_str()), kQpmInvalidArguments);
    EXPECT_EQ(StoredText(path, "k"), stored);
    std::string value;
    EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), 0);
    EXPECT_EQ(value, "earlier");
  }
}

// The key material is read once per process, with the keys: values are written and read after the resource is
// gone, and a later reference derives the same keys without it.
TEST(QpmLibTest, KeyMaterialIsReadOncePerProcess) {
  StoreSandbox sandbox;
  const std::string path = sandbox.dataFolder() + "/qpm.db";
  {
    Ref store(path.c_str());
    ASSERT_NE(store.ref, nullptr);
    ASSERT_EQ(qpm_setValueForKey(store.ref, "D", "S", "before", "one"), 0);
  }
  // The first write has already loaded the keys. A ResetKeysForTesting after this point would
  // force a read of the removed file.
  ASSERT_EQ(unlink(sandbox.materialFile.c_str()), 0);
  Ref store(path.c_str());
  ASSERT_NE(store.ref, nullptr);
  EXPECT_EQ(qpm_setValueForKey(store.ref, "D", "S", "after", "two"), 0);
  std::string value;
  EXPECT_EQ(ReadValue(store.ref, "D", "S", "before", value), 0);
  EXPECT_EQ(value, "one");
  EXPECT_EQ(ReadValue(store.ref, "D", "S", "after", value), 0);
  EXPECT_EQ(value, "two");
}

TEST(QpmLibTest, CorruptFileMetByAReadIsMadeAgain) {
  StoreSandbox sandbox;
  const std::string path = sandbox.dataFolder() + "/qpm.db";
  Ref store(path.c_str());
  ASSERT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", "v"), 0);
  // Shared, because std::function may copy the lambda and all copies must count down the same
  // number.
  auto left = std::make_shared<int>(1);
  SetStatementFaultForTesting([left](const std::string& sql) {
    // The prefix, double space included, has to match the store's statement text. The counter
    // moves only on a match: the first such select sees 1 and is reported corrupt, the next sees 0
    // and runs.
    return sql.rfind("SELECT value FROM  qpm_data", 0) == 0 && (*left)-- > 0 ? SQLITE_CORRUPT : 0;
  });
  std::string value;
  // The read recovers by making the file again. The new file has no records, hence -8 and not a
  // failure code.
  EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), -8);
  SetStatementFaultForTesting(nullptr);
  EXPECT_TRUE(store.ref->qpd_isInitialized());
  EXPECT_EQ(qpm_setValueForKey(store.ref, "D", "S", "k", "again"), 0);
  EXPECT_EQ(ReadValue(store.ref, "D", "S", "k", value), 0);
  EXPECT_EQ(value, "again");
  // Freeing a reference whose session is already closed still succeeds and clears the pointer, and
  // so does freeing it twice.
  QPMLibStruct* closed = qpm_createLibRef(path.c_str());
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(closed->qpd_closeSession(), kQpdSuccess);
  EXPECT_EQ(qpm_freeLibRef(&closed), 0);
  EXPECT_EQ(closed, nullptr);
  EXPECT_EQ(qpm_freeLibRef(&closed), 0);
}

// Root writes into the user's default store and a child dropped to the user reads it, then the other way. The
// file stays the user's and 0600, and so does the journal SQLite makes while root writes.
TEST(QpmLibTest, RootAndTheUserShareOneStore) {
  if (!testsupport::RootSkipReason().empty()) GTEST_SKIP() << testsupport::RootSkipReason();
  StoreSandbox sandbox;
  const std::string path = sandbox.defaultDb();
  std::set<uid_t> journalOwners, statementFsUids;
  {
    // Set before the reference is opened, so the statements run while opening are recorded too.
    SetStatementFaultForTesting([&](const std::string& sql) {
      statementFsUids.insert(platform::CurrentThreadFsUid());
      struct stat info {};
      // SQLite's rollback journal is removed by the commit, so the moment before the transaction
      // ends is the time to look at its owner.
      if (sql.rfind("END TRANSACTION", 0) == 0 && lstat((path + "-journal").c_str(), &info) == 0) {
        journalOwners.insert(info.st_uid);
      }
      return 0;
    });
    Ref store(nullptr);
    ASSERT_NE(store.ref, nullptr);
    ASSERT_EQ(qpm_setValueForKey(store.ref, "QUIL", "S", "fromRoot", "root's value"), 0);
    SetStatementFaultForTesting(nullptr);
  }
  // Comparing whole sets also fails when no journal was seen, so the check cannot pass empty.
  EXPECT_EQ(journalOwners, (std::set<uid_t>{qpmtest::kUserId}));
  // Root worked in the user's home with the user's rights only.
  EXPECT_EQ(statementFsUids, (std::set<uid_t>{qpmtest::kUserId}));
  EXPECT_EQ(OwnerOf(path), qpmtest::kUserId);
  EXPECT_EQ(ModeOf(path), 0600u);

  ForkedChild child([&](int fd) {
    testsupport::BecomeHostileUser();
    // The fork copied root's key table. Emptying it makes the child derive the keys itself, with
    // the user's rights.
    QPMLibStruct::ResetKeysForTesting();
    QPMLibStruct* ref = qpm_createLibRef(path.c_str());
    if (ref == nullptr) {
      ForkedChild::ReportInt(fd, -101);
      return;
    }
    std::string value;
    const int read = ReadValue(ref, "QUIL", "S", "fromRoot", value);
    // Reports 1 for the right text, because a plain 0 would also mean a successful read of a wrong
    // text.
    ForkedChild::ReportInt(fd, read == 0 && value == "root's value" ? 1 : read);
    ForkedChild::ReportInt(fd, qpm_setValueForKey(ref, "QUIL", "S", "fromUser", "user's value"));
    qpm_freeLibRef(&ref);
  });
  // Results arrive in the order the child reported them: the read, then the write.
  EXPECT_EQ(child.NextInt(), 1);
  EXPECT_EQ(child.NextInt(), 0);
  child.Wait();

  Ref store(nullptr);
  std::string value;
  // This process still has root's keys, so reading the child's value shows that both derived the
  // same ones.
  EXPECT_EQ(ReadValue(store.ref, "QUIL", "S", "fromUser", value), 0);
  EXPECT_EQ(value, "user's value");
  EXPECT_EQ(OwnerOf(path), qpmtest::kUserId);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// A store the user may read but not write (root's file in the user's folder): the first refused write makes the
// file again and its retry succeeds; a second refusal in the same process fails.
TEST(QpmLibTest, RefusedWriteRecreatesOncePerProcess) {
  if (!testsupport::RootSkipReason().empty()) GTEST_SKIP() << testsupport::RootSkipReason();
  StoreSandbox sandbox;
  const std::string folder = sandbox.home + "/store";
  std::filesystem::create_directories(folder);
  // Owning the folder lets the user remove and create files in it, even where the file itself is
  // root's. The recovery depends on that.
  chown(folder.c_str(), qpmtest::kUserId, qpmtest::kGroupId);
  for (const char* name : {"/a.db", "/b.db"}) {
    const std::string path = folder + name;
    QPMLibStruct* ref = qpm_createLibRef(path.c_str());  // made by root; the folder's owner gets it
    ASSERT_NE(ref, nullptr);
    qpm_freeLibRef(&ref);
    // Root's file with mode 0644 can be read by the user, while writes are refused.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  // One child handles both files because the single recovery is counted per process; a child for
  // each would recover both.
  ForkedChild child([&](int fd) {
    testsupport::BecomeHostileUser();
    QPMLibStruct::ResetKeysForTesting();
    for (const char* name : {"/a.db", "/b.db"}) {
      QPMLibStruct* ref = qpm_createLibRef((folder + name).c_str());
      if (ref == nullptr) {
        ForkedChild::ReportInt(fd, -101);
        continue;
      }
      ForkedChild::ReportInt(fd, qpm_setValueForKey(ref, "D", "S", "k", "v"));
      std::string value;
      ForkedChild::ReportInt(fd, ReadValue(ref, "D", "S", "k", value));
      qpm_freeLibRef(&ref);
    }
  });
  EXPECT_EQ(child.NextInt(), 0);   // a.db: refused, made again, retried
  EXPECT_EQ(child.NextInt(), 0);
  EXPECT_EQ(child.NextInt(), -1);  // b.db: refused again, no second recovery
  // The file still opens for reading, but the refused write left no record in it.
  EXPECT_EQ(child.NextInt(), -8);
  child.Wait();
  // The new file was made by the user, so owner and mode changed; b.db is still the one root
  // prepared.
  EXPECT_EQ(OwnerOf(folder + "/a.db"), qpmtest::kUserId);
  EXPECT_EQ(ModeOf(folder + "/a.db"), 0600u);
  EXPECT_EQ(OwnerOf(folder + "/b.db"), 0u);
}

}  // namespace
