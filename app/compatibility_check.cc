/*
 * Picks the version to install by walking the catalogue's list in order and stopping at the first
 * offered version that passes. checkCompatibility drives the walk: a version with a script goes to
 * runCompatibilityScript, one without goes to checkOSRanges, and the verdict ends the walk or
 * moves it on. The hardware summary can be collected ahead of time on a second thread; both
 * threads use its text without a lock, so the join before a script runs is what makes reading it
 * correct. A script that fails or gives an unusable answer leaves its version installable.
 */
#include "app/compatibility_check.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "app/application_context_interface.h"
#include "app/product_catalogue_queries.h"
#include "foundation/hardware_utils.h"
#include "foundation/js_utils.h"
#include "foundation/os_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"

namespace {

constexpr char kTag[] = "CompatibilityCheck";

// The cast is valid only for a pointer that was a quil::AbstractLogger* when it became void*, like
// the one checkCompatibility passes; a pointer to a derived logger has to be converted to the base
// first.
quil::AbstractLogger* asLogger(void* logger) { return static_cast<quil::AbstractLogger*>(logger); }

// Compact JSON with one line feed at the end, members sorted.
std::string fastWrite(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation puts the whole value on one line; the builder's default would spread it over
  // several.
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// The value must be an object or null, since isMember raises an error on other kinds;
// runCompatibilityScript tests isObject first for that reason.
bool isString(const Json::Value& object, const char* member) {
  return object.isMember(member) && object[member].isString();
}

void assignBoth(std::map<std::string, std::string>& service, std::map<std::string, std::string>& collection,
                const std::string& serviceKey, const std::string& collectionKey, const std::string& value) {
  service[serviceKey] = value;
  collection[collectionKey] = value;
}

// operator[] creates a missing entry as empty text, so the first append needs no setup. Maps
// reused for a second check keep growing here, whereas assignBoth overwrites.
void appendBoth(std::map<std::string, std::string>& service, std::map<std::string, std::string>& collection,
                const std::string& serviceKey, const std::string& collectionKey, const std::string& value) {
  service[serviceKey] += value;
  collection[collectionKey] += value;
}

}  // namespace

// The limits are copied, so the temporary made by the default argument may die after construction;
// the context and the catalogue are kept as references.
CompatibilityCheck::CompatibilityCheck(ApplicationContextInterface& context, ProductCatalogueQueries& catalogue,
                                       const CompatibilityCheckLimits& limits)
    : context_(context), catalogue_(catalogue), limits_(limits) {}

// The thread body writes into this object, so it has to end before the members are destroyed.
CompatibilityCheck::~CompatibilityCheck() { joinSummaryThread(); }

// Can be called any number of times: the flag lets waitForFinish run once per started thread and
// skips it when none was started.
void CompatibilityCheck::joinSummaryThread() {
  if (summaryThreadStarted_) hardwareSummaryThread.waitForFinish();
  summaryThreadStarted_ = false;
}

// With true, the return value tells whether the thread was started. With false, it is true even
// when collecting failed; the failure is only logged, and the script then gets whatever text
// hardwareSummaryJson holds.
bool CompatibilityCheck::fetchHardwareSummary(bool startThread) {
  quil::AbstractLogger* logger = context_.getLogger();
  const quil::TaggedLog log{kTag, logger};
  if (startThread) {
    // An earlier thread must finish before the thread object is reused, and two threads must not
    // write the summary at once. The join also clears the flag, so a failed start below leaves
    // nothing to wait for.
    joinSummaryThread();
    pthread_t id{};
    if (!hardwareSummaryThread.createNativeThread(&CompatibilityCheck::fetchHardwareSummaryThreadProc, this, &id) ||
        id == pthread_t{}) {
      log(quil::QUIL_LOG_WARN, "failed to create a new Fetch Hardware Summary Workflow thread.");
      return false;
    }
    summaryThreadStarted_ = true;
    return true;
  }
  log(quil::QUIL_LOG_INFO, "Fetching Hardware Summary");
  if (!QUILUtils::HardwareUtils::FetchHardwareSummary(hardwareSummaryJson, logger, nullptr)) {
    log(quil::QUIL_LOG_ERROR, "Failed to get HardwareUtils JSON");
  }
  log(quil::QUIL_LOG_INFO, "Fetching Hardware Summary done");
  return true;
}

void CompatibilityCheck::fetchHardwareSummaryThreadProc(void* self) {
  // Passing false makes this call do the work itself; true would have the thread start, and first
  // wait for, another one.
  static_cast<CompatibilityCheck*>(self)->fetchHardwareSummary(false);
}

// Returns a CompatibilityScriptResult. The two outputs are filled just before the verdict for
// "warn", "fail" and an unknown or missing checkResult; on "success" and on the earlier undecided
// exits they keep the caller's values.
int CompatibilityCheck::runCompatibilityScript(const std::string& script, std::string& resultJson,
                                               std::string& failingParams) {
  const quil::TaggedLog log{kTag, context_.getLogger()};
  log(quil::QUIL_LOG_TRACE, "Waiting to executing script for hardware checks");
  // From here on hardwareSummaryJson has no writer, so it can be read without a lock.
  joinSummaryThread();
  if (script.empty()) {
    log(quil::QUIL_LOG_WARN, "Empty compatibilityCheckScript. Skipping check.");
    return SCRIPT_UNDECIDED;
  }
  Json::Value clientInfo(Json::objectValue);
  clientInfo["context"] = "ZEPH";
  clientInfo["locale"] = context_.getLocale();
  const std::string clientInfoText = fastWrite(clientInfo);
  log(quil::QUIL_LOG_INFO, "clientInfoJsonString: %s:", clientInfoText.c_str());

  log(quil::QUIL_LOG_TRACE, "Executing script for hardware checks");
  std::string resultText;
  // The argument order is part of the contract with the scripts: client info first, hardware
  // summary second, both as JSON text.
  if (!QUILUtils::JSUtils::executeJSFunction(script, "checkCompatibility", {clientInfoText, hardwareSummaryJson},
                                             resultText, nullptr, limits_.scriptTimeLimit)) {
    log(quil::QUIL_LOG_WARN,
        "Script execution for checking system requirements has failed. Assuming system requirements are "
        "satisfied");
    return SCRIPT_UNDECIDED;
  }
  log(quil::QUIL_LOG_INFO, "Script execution for checking system requirements has succeeded with result: %s.",
      resultText.c_str());

  // A result of another shape (no object, members of other types) is undecided; nothing is written then.
  Json::CharReaderBuilder readerBuilder;
  readerBuilder["allowComments"] = true;
  Json::Value result;
  std::string errors;
  std::istringstream input(resultText);
  try {
    // Valid JSON that is not an object, such as a bare "success" string, is undecided too. The
    // test also guards the isMember calls below.
    if (!Json::parseFromStream(readerBuilder, input, &result, &errors) || !result.isObject()) return SCRIPT_UNDECIDED;
    if (result.isMember("checkResult") && !result["checkResult"].isString()) return SCRIPT_UNDECIDED;
    const std::string checkResult = result.get("checkResult", "").asString();
    if (checkResult == "success") return SCRIPT_COMPATIBLE;
    if (checkResult == "fail" && result.isMember("action") && !result["action"].isString()) return SCRIPT_UNDECIDED;
    // Collected in a local first, so a malformed entry late in the list leaves failingParams
    // untouched.
    std::string failing;
    if (result.isMember("failingList")) {
      const Json::Value& list = result["failingList"];
      if (!list.isArray()) return SCRIPT_UNDECIDED;
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!list[i].isObject() || !isString(list[i], "type")) return SCRIPT_UNDECIDED;
        // The separator is a space followed by a comma: the types "ram" and "gpu" give "ram ,gpu".
        if (i > 0) failing += " ,";
        failing += list[i]["type"].asString();
      }
    }
    // Replaces a member of that name if the script returned one, so the address in the error JSON
    // comes from the catalogue.
    result["systemRequirementURL"] = catalogue_.getSystemRequirementURL();
    resultJson = fastWrite(result);
    log(quil::QUIL_LOG_INFO, "New json as a result of js execution and sys Requiremnt url: %s.", resultJson.c_str());
    failingParams = failing;
    if (checkResult == "warn") return SCRIPT_WARN;
    // Only the action "block" stops the search for an older version; a missing or different action
    // gives SCRIPT_FAIL.
    if (checkResult == "fail") return result.get("action", "").asString() == "block" ? SCRIPT_BLOCK : SCRIPT_FAIL;
    return SCRIPT_UNDECIDED;
  } catch (const std::exception&) {
    return SCRIPT_UNDECIDED;
  }
}

// One matching range is enough. An empty list passes, but a list holding only empty strings fails,
// because each is skipped and none matches. minimumOSVersionRequired is in and out: a value
// already there competes with the lower bounds, so checkCompatibility passes an empty one.
bool CompatibilityCheck::checkOSRanges(const std::vector<std::string>& ranges, const std::string& osVersion,
                                       std::string& minimumOSVersionRequired, void* logger) {
  const quil::TaggedLog log{kTag, asLogger(logger)};
  if (ranges.empty()) {
    log(quil::QUIL_LOG_INFO, "No range list to check. So assuming it to satisfy OS Requirements");
    return true;
  }
  // Keeps the smallest lower bound of the ranges looked at so far; a comparison result of 1 means
  // the stored minimum is the greater one. The bounds of ranges after a match are not looked at.
  const auto updateMinimum = [&](const std::string& lower) {
    if (lower.empty()) return;
    if (minimumOSVersionRequired.empty() ||
        StringUtils::CompareNumericalVersionStrings(minimumOSVersionRequired, lower) == 1) {
      minimumOSVersionRequired = lower;
      log(quil::QUIL_LOG_DEBUG, "Updating minimumOSVersionRequired to: %s", lower.c_str());
    }
  };
  for (const std::string& range : ranges) {
    log(quil::QUIL_LOG_DEBUG, "Checking for Range is: %s", range.c_str());
    if (range.empty()) continue;
    std::vector<std::string> parts;
    StringUtils::SplitStrings(parts, range, "-");
    bool satisfied = false;
    // Both bounds are inclusive and an empty bound is open. For "10.15-12.0", version 12.0 passes
    // and 12.1 does not.
    if (parts.size() >= 2) {
      const std::string& lower = parts[0];
      const std::string& upper = parts[1];
      updateMinimum(lower);
      const bool aboveLower = lower.empty() || StringUtils::CompareNumericalVersionStrings(osVersion, lower) >= 0;
      const bool belowUpper = upper.empty() || StringUtils::CompareNumericalVersionStrings(osVersion, upper) <= 0;
      satisfied = aboveLower && belowUpper;
    } else if (parts.size() == 1) {
      // A range without an upper part names a single version, which must compare equal; it still
      // counts towards the minimum.
      updateMinimum(parts[0]);
      satisfied = StringUtils::CompareNumericalVersionStrings(osVersion, parts[0]) == 0;
    }
    if (satisfied) {
      log(quil::QUIL_LOG_DEBUG, "Validated Range is: %s", range.c_str());
      return true;
    }
  }
  return false;
}

// Returns a CompatibilityStatus. compatibilityErrorJson and minimumOSVersion describe the first
// offered version, and are written only if that one is rejected; findings about older versions go
// to the two maps alone.
int CompatibilityCheck::checkCompatibility(std::string& compatibilityErrorJson, std::string& minimumOSVersion,
                                           std::map<std::string, std::string>& serviceEventParams,
                                           std::map<std::string, std::string>& collectionEventParams) {
  quil::AbstractLogger* logger = context_.getLogger();
  const quil::TaggedLog log{kTag, logger};
  auto& service = serviceEventParams;
  auto& collection = collectionEventParams;
  QUILUtils::OSUtils::OSVersion os;
  QUILUtils::OSUtils::GetCurrentOSVersion(os);
  std::string osText;
  QUILUtils::OSUtils::GetOSVersionStringFromOSVersion(os, osText);

  const std::vector<std::string> versions = catalogue_.getVersions();
  if (versions.empty()) {
    log(quil::QUIL_LOG_INFO, "Product Version List is empty. So returning true for OS Checks ");
    return CURRENT_VERSION_COMPATIBLE;
  }
  // True until an offered version has been rejected. Every offered version either returns or
  // clears it, so latestApplicableVersion is assigned once.
  bool newest = true;
  for (const std::string& version : versions) {
    // A version that is not available leaves the flag alone, so the next available one still
    // counts as the newest.
    if (!catalogue_.isVersionAvailable(version)) continue;
    if (newest) {
      assignBoth(service, collection, "latestApplicableVersion", "lmi.latest_applicable_version", version);
    }
    // Dots are replaced for use in parameter names: version "24.1" reports under
    // "failingParams_24_1".
    std::string key = version;
    StringUtils::Replace(key, ".", "_");
    log(quil::QUIL_LOG_DEBUG, "Getting CompatibilityCheckScript for version '%s'", version.c_str());
    const std::string script = catalogue_.getCompatibilityCheckScript(version);
    if (!script.empty()) {
      std::string resultJson;
      std::string failing;
      const int verdict = runCompatibilityScript(script, resultJson, failing);
      // Only records the error; control then goes on past the else branch to the install result
      // below, the same way as SCRIPT_COMPATIBLE.
      if (verdict == SCRIPT_UNDECIDED) {
        log(quil::QUIL_LOG_WARN, "Some error occured while executing script");
        assignBoth(service, collection, "executionError", "lmi.execution_error", "true");
      } else if (verdict == SCRIPT_BLOCK) {
        log(quil::QUIL_LOG_WARN, "Current system is incompatibile for version '%s'. Showing error.", version.c_str());
        // Needs no comma, unlike the skipped lists: the function returns right after, so one call
        // adds at most one blocking version.
        appendBoth(service, collection, "versionBlocking", "lmi.version_blocking", version);
        assignBoth(service, collection, "failingParams_" + key, "lmi.failing_params_" + key, failing);
        // When an older version blocks, the caller keeps the result of the first rejected version,
        // if a script produced one.
        if (newest) compatibilityErrorJson = resultJson;
        return NOT_COMPATIBLE;
      } else if (verdict == SCRIPT_WARN || verdict == SCRIPT_FAIL) {
        log(quil::QUIL_LOG_WARN, "Current system is incompatibile for version '%s'. Checking previous versions.",
            version.c_str());
        // Each entry brings its own comma, so two skipped versions read "24.1,24.0,".
        appendBoth(service, collection, "versionsSkippedDueToScript", "lmi.versions_skipped_due_to_script",
                   version + ",");
        assignBoth(service, collection, "failingParams_" + key, "lmi.failing_params_" + key, failing);
        if (newest) {
          compatibilityErrorJson = resultJson;
          newest = false;
        }
        continue;
      }
    } else {
      log(quil::QUIL_LOG_INFO, "CompatibilityCheckScript not present for version '%s'. Getting OS Range List.",
          version.c_str());
      std::vector<std::string> ranges;
      catalogue_.getOSRanges(version, ranges);
      std::string minimum;
      if (!checkOSRanges(ranges, osText, minimum, logger)) {
        appendBoth(service, collection, "versionsSkippedDueToOSRange", "lmi.versions_skipped_due_to_os_range",
                   version + ",");
        if (newest) {
          // Tells a system that is too old from one that falls between ranges. With "10.15-10.16"
          // and "12.0-13.0" the minimum is 10.15: system 10.14 reports it, while 11.0 is above it
          // and leaves minimumOSVersion unset.
          if (!minimum.empty() && StringUtils::CompareNumericalVersionStrings(osText, minimum) == -1) {
            log(quil::QUIL_LOG_WARN,
                "Current OS '%s' is incompatibile for version '%s'. Minimum required OS is '%s'. Checking "
                "previous versions.",
                osText.c_str(), version.c_str(), minimum.c_str());
            minimumOSVersion = minimum;
          } else {
            log(quil::QUIL_LOG_WARN,
                "Current OS '%s' is incompatibile for version '%s' and it lies in between required OS ranges. "
                "Checking previous versions.",
                osText.c_str(), version.c_str());
          }
          newest = false;
        } else {
          log(quil::QUIL_LOG_WARN, "Current OS '%s' is incompatibile for version '%s'. Checking previous versions.",
              osText.c_str(), version.c_str());
        }
        continue;
      }
    }
    assignBoth(service, collection, "versionGettingInstalled", "lmi.version_getting_installed", version);
    if (newest) {
      log(quil::QUIL_LOG_INFO, "Latest product version '%s' can be installed", version.c_str());
      return CURRENT_VERSION_COMPATIBLE;
    }
    log(quil::QUIL_LOG_INFO, "Previous product version '%s' can be installed", version.c_str());
    return OLDER_VERSION_COMPATIBLE;
  }
  // Also reached when the list has versions but none is available; the error outputs are then
  // untouched.
  log(quil::QUIL_LOG_WARN, "All the versions are incompatibile. Showing Error.");
  return NOT_COMPATIBLE;
}
