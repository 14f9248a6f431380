/*
 * Checks how errno values become the installer's file error numbers: refused access gives 13, a
 * path that cannot be used gives 514, lack of space or quota gives 10020, while EIO and ETXTBSY
 * come back unchanged.
 */
#include "platform/file_error_codes.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(FileErrorCodesTest, ErrnoValuesMapToTheInstallersFileErrorNumbers) {
  struct Row {
    const char* name;
    int errnoValue;
    int code;
  };
  const Row rows[] = {
      {"EACCES", EACCES, 13},      {"EPERM", EPERM, 13},   {"EROFS", EROFS, 13},
      {"ENOENT", ENOENT, 514},     {"ENOTDIR", ENOTDIR, 514}, {"EISDIR", EISDIR, 514},
      {"ENAMETOOLONG", ENAMETOOLONG, 514}, {"ELOOP", ELOOP, 514}, {"ENOSPC", ENOSPC, 10020},
      {"EDQUOT", EDQUOT, 10020},   {"EIO unchanged", EIO, EIO}, {"ETXTBSY unchanged", ETXTBSY, ETXTBSY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::FileErrorCodeFromErrno(row.errnoValue), row.code);
  }
}

}  // namespace
