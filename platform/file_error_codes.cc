/*
 * Translates errno by a linear search through a small constant table, where the first match wins.
 */
#include "platform/file_error_codes.h"

#include <cerrno>

namespace platform {

namespace {

struct ErrnoCode {
  int errnoValue;
  int code;
};

constexpr ErrnoCode kErrnoCodes[] = {
    {EACCES, kFileErrorAccessDenied}, {EPERM, kFileErrorAccessDenied},    {EROFS, kFileErrorAccessDenied},
    {ENOENT, kFileErrorBadPath},      {ENOTDIR, kFileErrorBadPath},       {EISDIR, kFileErrorBadPath},
    {ENAMETOOLONG, kFileErrorBadPath}, {ELOOP, kFileErrorBadPath},        {ENOSPC, kFileErrorDiskFull},
    {EDQUOT, kFileErrorDiskFull},
};

}  // namespace

int FileErrorCodeFromErrno(int errnoValue) {
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.errnoValue == errnoValue) return entry.code;
  }
  // Callers must expect plain errno values too: EIO has no entry and comes back as EIO, and 0
  // stays 0.
  return errnoValue;
}

}  // namespace platform
