// The platform error numbers that the installer's file handling reports, made from errno: one table for every
// caller. Access refused (EACCES, EPERM, EROFS) is 13; a path that does not lead anywhere usable (ENOENT,
// ENOTDIR, EISDIR, ENAMETOOLONG, ELOOP) is 514; a full disk or quota (ENOSPC, EDQUOT) is 10020; any other errno
// is returned unchanged.
//
// Thread rules: plain functions; any thread.
#pragma once

namespace platform {

inline constexpr int kFileErrorAccessDenied = 13;
inline constexpr int kFileErrorBadPath = 514;
inline constexpr int kFileErrorDiskFull = 10020;
// A failure whose cause is not known (no errno and the disk has room).
inline constexpr int kFileErrorUnknown = 10030;

int FileErrorCodeFromErrno(int errnoValue);

}  // namespace platform
