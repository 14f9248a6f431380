/*
 * Appends to record files and finds the running program's path, reporting failure through the
 * return value.
 */
#include "testsupport/libraries/stand_in_record/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace stand_in_record {

RecordAppend AppendToRecord(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return RecordAppend::kNotOpened;
  const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  // A failed write returns -1 and so counts as kShort too; the rest is not retried.
  return written == static_cast<ssize_t>(text.size()) ? RecordAppend::kWritten : RecordAppend::kShort;
}

std::optional<std::string> OwnExecutablePath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::nullopt;
  // readlink adds no terminating zero, hence the explicit length.
  return std::string(self, static_cast<size_t>(length));
}

}  // namespace stand_in_record
