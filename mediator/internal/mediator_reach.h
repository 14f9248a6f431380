// What the view mediators reach besides their context (mediator/mediator_context.h): the two analytics channels
// (service and collection events). Each does nothing while there is none.
//
// Thread rules: no state of its own; any thread.
#pragma once

#include <map>
#include <string>

namespace mediator {

using EventParams = std::map<std::string, std::string>;

void SendServiceEvent(const char* name, EventParams params = {});
void SendCollectionEvent(const std::string& first, const std::string& subcategory, const std::string& type,
                         const std::string& subtype, const std::string& value = "", const EventParams& params = {});

}  // namespace mediator
