/*
 * Stores one logger pointer and its name under a mutex, in an instance built on the first
 * GetInstance call; C++ runs that construction once even with concurrent callers.
 */
#include "download_engine/logger_bridge.h"

LoggerBridge* LoggerBridge::GetInstance() {
  static LoggerBridge instance;
  return &instance;
}

void LoggerBridge::setLoggerInfo(quil::AbstractLogger* newLogger, const std::string& newName) {
  std::lock_guard<std::mutex> guard(mutex);
  logger = newLogger;
  name = newName;
}

quil::AbstractLogger* LoggerBridge::getLoggerPtr() {
  std::lock_guard<std::mutex> guard(mutex);
  return logger;
}

std::string LoggerBridge::getLoggerName() {
  std::lock_guard<std::mutex> guard(mutex);
  return name;
}
