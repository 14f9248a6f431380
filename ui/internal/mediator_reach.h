// What the view mediators reach of the application: the context, its workflow manager, and the two analytics
// channels (service and collection events). Each is null, or does nothing, while there is none.
//
// Thread rules: no state of its own; any thread.
#pragma once

#include <map>
#include <string>

class ApplicationContext;
class WorkflowManager;

namespace ui {

using EventParams = std::map<std::string, std::string>;

ApplicationContext* CurrentContext();
WorkflowManager* CurrentWorkflow();
void SendServiceEvent(const char* name, EventParams params = {});
void SendCollectionEvent(const std::string& first, const std::string& subcategory, const std::string& type,
                         const std::string& subtype, const std::string& value = "", const EventParams& params = {});

}  // namespace ui
