#include "analytics/ravix_wrapper.h"

#include <mutex>
#include <utility>

namespace {

constexpr char kContextGuidKey[] = "event.context_guid";
constexpr char kSubcategoryKey[] = "event.subcategory";
constexpr char kTypeKey[] = "event.type";
constexpr char kSubtypeKey[] = "event.subtype";
constexpr char kValueKey[] = "event.value";

std::mutex g_lock;  // guards g_instance and g_sink
RavixWrapper* g_instance = nullptr;
RavixWrapper::EventSink g_sink;

}  // namespace

RavixWrapper* RavixWrapper::getInstance() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_instance == nullptr) g_instance = new RavixWrapper();
  return g_instance;
}

void RavixWrapper::releaseInstance() {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_instance;
  g_instance = nullptr;
}

RavixWrapper::EventSink RavixWrapper::setEventSink(EventSink sink) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::swap(g_sink, sink);
  return sink;
}

bool RavixWrapper::sendEvent(const std::string& contextName, const std::string& subcategory,
                             const std::string& type, const std::string& subtype, const std::string& value,
                             const Params& extra) {
  Params event;
  if (!contextName.empty()) event[kContextGuidKey] = contextName;
  event[kSubcategoryKey] = subcategory;
  event[kTypeKey] = type;
  event[kSubtypeKey] = subtype;
  if (!value.empty()) event[kValueKey] = value;
  event.insert(extra.begin(), extra.end());  // the event's own keys win

  EventSink sink;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    sink = g_sink;
  }
  return sink ? sink(event) : false;
}
