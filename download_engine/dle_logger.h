// The engine's own log: one quil::Logger "PELK" with one default target "PELK" writing "DLM.log" in the engine's
// folder under the console user's Logs folder (<Logs>/Lumera/MLM/MorvaDownload, 0700; the file 0600, opened
// without following links). The elevated process makes both with the user's file-system identity
// (platform::UserIdentityGuard), so they belong to the user. Messages below INFO are not written.
//
// Life: the logger is made on first use. Each library reference (createDLELibRef) holds it open with
// retainLogger; closeLogger releases one hold and closes the target and the logger when no hold is left (with no
// hold at all it closes at once). A later log call makes them again.
//
// Thread rules: any thread. Every log call holds the log open for its own duration (getCurrentLogger returns a
// handle that shares a reader/writer lock; making and closing the logger take it alone, ahead of new log calls),
// so no thread writes through a logger that is being closed. Use the handle within one expression:
//   dleLogger::getCurrentLogger()->info("...", ...);
// and never hold two handles on one thread. Ownership: the engine log owns its logger and target.
#pragma once

#include <pthread.h>

#include <string>

#include "foundation/quil_logger.h"

class dleLogger {
 public:
  // Holds the log open (a read lock) until it goes.
  class Handle {
   public:
    ~Handle() { pthread_rwlock_unlock(lock); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    quil::Logger* operator->() const { return logger; }
    quil::Logger* get() const { return logger; }

   private:
    friend class dleLogger;
    Handle(pthread_rwlock_t* held, quil::Logger* current) : lock(held), logger(current) {}
    pthread_rwlock_t* lock;
    quil::Logger* logger;
  };

  // Makes the logger and its target when there are none.
  static void initLogger();
  static Handle getCurrentLogger();
  // Releases one hold (when any), then closes the log when no hold is left.
  static void closeLogger();
  // Makes the logger when needed and takes one hold on it.
  static void retainLogger();

  // The log file's path ("" when the log is closed or has no file); for tests and diagnostics.
  static std::string logFilePath();
  static bool isInitialised();
};

// The folder of the engine log below the user's Logs folder.
inline constexpr char kDleLogSubfolder[] = "Lumera/MLM/MorvaDownload";
inline constexpr char kDleLogFileName[] = "DLM.log";
inline constexpr char kDleLoggerName[] = "PELK";
