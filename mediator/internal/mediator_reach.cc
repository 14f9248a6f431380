/*
 * Passes analytics events on to two wrappers, looking each up again on every call, so an event
 * sent while getInstance returns null is dropped without a log entry or an error.
 */
#include "mediator/internal/mediator_reach.h"

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"

namespace mediator {

void SendServiceEvent(const char* name, EventParams params) {
  if (QELTWrapper* qelt = QELTWrapper::getInstance()) qelt->sendServiceEventWithParams(name, params);
}

void SendCollectionEvent(const std::string& first, const std::string& subcategory, const std::string& type,
                         const std::string& subtype, const std::string& value, const EventParams& params) {
  if (RavixWrapper* ravix = RavixWrapper::getInstance()) {
    ravix->sendEvent(first, subcategory, type, subtype, value, params);
  }
}

}  // namespace mediator
