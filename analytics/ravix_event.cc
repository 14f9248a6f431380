/*
 * Turns collection events into JSON text. addEventToEventsArray builds the object of one event,
 * and toJSONString wraps a single such object in the document and converts the text back to the
 * native encoding. The time is only copied here, so it must be set before either is called.
 */
#include "analytics/ravix_event.h"

#include <json/json.h>

#include "analytics/text_sanitizer.h"
#include "foundation/string_utils.h"

namespace AnalyticsFramework {
namespace {

constexpr char kStage[] = "STAGE";
constexpr char kProduction[] = "PROD";

// Every text goes in as UTF-8 the JSON library can write.
Json::Value Text(const std::string& text) { return Json::Value(ToValidUTF8(StringUtils::NativeToUTF8(text))); }

}  // namespace

std::string WriteCompactJSON(const Json::Value& document) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(document);
#pragma GCC diagnostic pop
}

bool RavixEvent::addEventToEventsArray(Json::Value& events) {
  Json::Value object(Json::objectValue);
  object["time"] = Text(time);
  object["project"] = Text(project);
  object["environment"] = environment == RAVIX_ENV_STAGE ? kStage : kProduction;
  object["ravixtype"] = Text(ravixType);
  Json::Value data(Json::objectValue);
  data["event.guid"] = Text(guid);
  data["event.dts_start"] = Text(time);
  data["event.dts_end"] = Text(time);
  for (const auto& [name, value] : attributes) data[ToValidUTF8(StringUtils::NativeToUTF8(name))] = Text(value);
  // Assigning a Json::Value copies it, so the attributes have to be in data before this line.
  object["data"] = data;
  events.append(object);
  return true;
}

bool RavixEvent::toJSONString(std::string& out) {
  Json::Value document(Json::objectValue);
  Json::Value events(Json::arrayValue);
  addEventToEventsArray(events);
  document["events"] = events;
  out = StringUtils::UTF8ToNative(WriteCompactJSON(document));
  return true;
}

}  // namespace AnalyticsFramework
