// Cross-process locks of the log files, and the small time, folder, path and copy helpers of the log targets.
//
// quil::BinaryLock: one per log file (key: the file's path, project id 11), held by a target from the size check
// to the written line. MRVBinarySemaphore / MRVLoggingFileOperationFlag: one per user (key: the console user's
// home, project id 2147483547), held by the Logger facade around each message. Lock order: the facade flag, then a
// file's BinaryLock. Both are two-semaphore sets (0: attached users, 1: the lock) made with the exclusive-creation
// protocol, owner-only, handed to the console user when root creates them. Takes wait with a bound
// (LogLockTiming): a caller that cannot get the lock goes on without it, so no process can hang all logging.
//
// Log folders are 0700 and log files 0600, given to the console user when an elevated process creates them.
//
// Thread rules: one lock object may be used from several threads of its process (each take blocks the calling
// thread in the kernel), but create/finalize must not overlap other calls. The free functions keep no state.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <string>

namespace quil {

// The bound of every take of a log lock.
struct LogLockTiming {
  std::chrono::milliseconds lockWait{3000};
};

class BinaryLock {
 public:
  BinaryLock() = default;
  ~BinaryLock();
  BinaryLock(const BinaryLock&) = delete;
  BinaryLock& operator=(const BinaryLock&) = delete;

  bool create(std::string path, int projectId);
  bool wait();
  bool release();
  bool finalize();

  void setTiming(const LogLockTiming& value) { timing = value; }

 private:
  int semid = -1;
  LogLockTiming timing;
};

// Opens (creating when missing) a log file for appending without following a link: O_NOFOLLOW, a regular file by
// fstat, 0600 and given to the console user when new. -1 on failure; *created tells whether it was new.
int OpenLogFileForAppend(const std::string& path, bool* created);

bool getCurrentTime(timeval& out);
bool getOffSetDate(std::string& out, int days);
bool getDatetime(std::string& out);
int getLogMessage(char* buffer, size_t size, const char* format, va_list* args);
std::string getStringFromInt(int value);
bool getUserFolder(std::string& out);
bool getTempPath(std::string& out);
bool getMarkerLogsPath(std::string& out);
bool changeFileExtension(std::string& path, const std::string& ext);
bool appendPath(std::string& path, const std::string& part);
bool removeLastPathComponent(std::string& path);
bool addFileExtension(std::string& path, const std::string& ext);
bool removeFileExtension(std::string& path);
bool getFileExtension(const std::string& path, std::string& ext);
bool getFilePathBaseName(const std::string& path, std::string& out);
// Missing folders are made 0700 and given to the console user; true when the folder exists afterwards.
bool createDirectoryPath(const std::string& path);
bool fileExistsAtPath(std::string& path);
bool folderExitsAtPath(const std::string& path);
bool isFileName(const std::string& text);
bool getFileSize(const std::string& path, long long& size);
bool utilGetCurrentOSVersion(int& major, int& minor, int& patch);
bool appendTimeStampToFile(std::string& path);
// A failed or short copy gives false; the source is never changed.
bool copyContentOfFileToFile(const std::string& source, std::string& destination, bool skipCheck);

}  // namespace quil

class MRVBinarySemaphore {
 public:
  MRVBinarySemaphore() = default;
  ~MRVBinarySemaphore() = default;
  MRVBinarySemaphore(const MRVBinarySemaphore&) = delete;
  MRVBinarySemaphore& operator=(const MRVBinarySemaphore&) = delete;

  bool create(const char* path, int projectId);
  bool tryWait();
  bool release();
  bool finalize();

  void setTiming(const quil::LogLockTiming& value) { timing = value; }

 private:
  int semid = -1;
  std::atomic<bool> held{false};
  quil::LogLockTiming timing;
};

class MRVLoggingFileOperationFlag {
 public:
  bool createFlag();
  bool finalizeFlag();
  bool startFileOperation();
  bool endFileOperation();

 private:
  MRVBinarySemaphore semaphore;
};
