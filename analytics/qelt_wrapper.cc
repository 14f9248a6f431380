#include "analytics/qelt_wrapper.h"

#include <mutex>
#include <utility>

namespace {

constexpr char kServiceEventCode[] = "MLMC_SERVICE";
constexpr char kEventTypeKey[] = "eventType";

std::mutex g_lock;  // guards g_instance and g_sink
QELTWrapper* g_instance = nullptr;
QELTWrapper::EventSink g_sink;

}  // namespace

QELTWrapper* QELTWrapper::getInstance() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_instance == nullptr) g_instance = new QELTWrapper();
  return g_instance;
}

void QELTWrapper::releaseInstance() {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_instance;
  g_instance = nullptr;
}

QELTWrapper::EventSink QELTWrapper::setEventSink(EventSink sink) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::swap(g_sink, sink);
  return sink;
}

void QELTWrapper::sendServiceEvent(const std::string& eventType) {
  Params params;
  sendServiceEventWithParams(eventType, params);
}

void QELTWrapper::sendServiceEventWithParams(const std::string& eventType, Params& params) {
  params[kEventTypeKey] = eventType;
  deliver(kServiceEventCode, params);
}

void QELTWrapper::deliver(const std::string& code, const Params& params) {
  EventSink sink;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    sink = g_sink;
  }
  if (sink) sink(code, params);
}
