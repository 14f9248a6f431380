#include "download_engine/dle_logger.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"
#include "platform/user_database.h"
#include "platform/user_identity.h"
#include "platform/well_known_folders.h"

namespace {


// A reader/writer lock that lets a waiting writer in before new readers, so that threads logging without pause
// cannot keep the log from closing.
class WriterFirstLock {
 public:
  WriterFirstLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  void lock_shared() { pthread_rwlock_rdlock(&lock); }
  void unlock_shared() { pthread_rwlock_unlock(&lock); }
  void lock_alone() { pthread_rwlock_wrlock(&lock); }
  void unlock() { pthread_rwlock_unlock(&lock); }
  pthread_rwlock_t* native() { return &lock; }

 private:
  pthread_rwlock_t lock;
};

class Alone {
 public:
  explicit Alone(WriterFirstLock& held) : lock(held) { lock.lock_alone(); }
  ~Alone() { lock.unlock(); }

 private:
  WriterFirstLock& lock;
};

class Shared {
 public:
  explicit Shared(WriterFirstLock& held) : lock(held) { lock.lock_shared(); }
  ~Shared() { lock.unlock_shared(); }

 private:
  WriterFirstLock& lock;
};

struct EngineLog {
  WriterFirstLock mutex;
  std::unique_ptr<quil::Logger> logger;
  std::unique_ptr<quil::LogTargetDefault> target;
  bool initialised = false;
  int holds = 0;
};

// Never destroyed: threads may still log while the process exits.
EngineLog& Log() {
  static EngineLog* log = new EngineLog;
  return *log;
}

// Called with the lock held alone.
void OpenLocked(EngineLog& log) {
  if (log.initialised) return;
  log.logger = std::make_unique<quil::Logger>(kDleLoggerName);
  log.target = std::make_unique<quil::LogTargetDefault>(kDleLoggerName);
  log.target->setLogLevel(quil::QUIL_LOG_INFO);
  // Without a folder the target stays unusable and writes nothing; the logger still accepts messages.
  // The folders and the file lie in the user's home: the elevated process makes them with the user's rights
  // only, so a planted link or a swapped folder reaches nothing the user could not reach.
  const std::optional<platform::ConsoleUser> user = platform::FolderUser();
  platform::UserIdentityGuard asUser(user);
  const std::string folder = asUser.ok() ? platform::PreparePrivateLogFolder(kDleLogSubfolder) : std::string();
  if (!folder.empty() && log.target->setLogFile(kDleLogFileName, folder.c_str())) {
    quil::LoggingCore::getInstance()->registerTarget(log.target.get());
  }
  log.initialised = true;
}

void CloseLocked(EngineLog& log) {
  if (!log.initialised) return;
  quil::LoggingCore::getInstance()->unregisterTarget(log.target.get());
  log.initialised = false;
  log.target.reset();
  log.logger.reset();
}

}  // namespace

void dleLogger::initLogger() {
  EngineLog& log = Log();
  Alone alone(log.mutex);
  OpenLocked(log);
}

dleLogger::Handle dleLogger::getCurrentLogger() {
  EngineLog& log = Log();
  for (;;) {
    log.mutex.lock_shared();
    if (log.initialised) return Handle(log.mutex.native(), log.logger.get());
    log.mutex.unlock_shared();
    initLogger();
  }
}

void dleLogger::closeLogger() {
  EngineLog& log = Log();
  Alone alone(log.mutex);
  if (log.holds > 0) --log.holds;
  if (log.holds == 0) CloseLocked(log);
}

void dleLogger::retainLogger() {
  EngineLog& log = Log();
  Alone alone(log.mutex);
  OpenLocked(log);
  ++log.holds;
}

std::string dleLogger::logFilePath() {
  EngineLog& log = Log();
  Shared shared(log.mutex);
  if (!log.initialised) return std::string();
  return log.target->getLogFilePath();
}

bool dleLogger::isInitialised() {
  EngineLog& log = Log();
  Shared shared(log.mutex);
  return log.initialised;
}
