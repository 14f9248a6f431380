// Stand-in of the maker's identity library "TAVOLib" for tests and for runs against the loopback services. It
// answers the installer as the real library does: a reference made from creation arguments, clients registered
// to it, the machine's default user, requests answered through the callback from a thread of its own after a
// delay, and a device token kept with its user, so that the next run finds that user signed in.
//
// Its files lie beside it, in the folder it was installed in (found through the name of the sealed copy the
// verified loader maps, "/memfd:<path>", or the module's own path when it is loaded directly):
//   TAVOLib.scenario.xml  what it answers, read at every call:
//     <scenario>
//       <defaultUser>id</defaultUser>        a user signed in on the machine before any token was stored here
//       <profile>{...}</profile>             the user's profile JSON, which the answers carry
//       <status entry="TAVO_...">n</status>  that entry point returns n (TAVO_createRefExWithXMLParams: null)
//       <callback code="0" delayMs="20" none="true" nullText="true" after="<file>"/>   all attributes optional;
//                                            with after, the callback comes once that file exists (at most 30 s)
//       <releaseRef waits="false"/>          releasing a reference does not wait for its callbacks
//       <callbackText>...</callbackText>     the callback's text instead of the usual answer
//       <userXml>...</userXml>               the default user's document instead of the usual one
//     </scenario>
//   TAVOLib.state   (0600) the stored device token and its user: "user=<id>\ntoken=<token>\n"
//   TAVOLib.record  one line per event, no secret in it: "createRef", "register <clientId>", "proxy <user>",
//                   "defaultUser clientId=<id>", "releaseData", "accessToken2 clientId=<id> userGUID=<id>",
//                   "idpResponse clientId=<id> deviceId=<id>", "callback <code>", "releaseRef", "unload"
//
// Releasing a reference waits for the callbacks of its requests, as the library finishes its own work before
// a reference goes, unless the scenario says otherwise (a library whose work outlives the reference). Built with TAVO_STAND_IN_WITHOUT_IDP_RESPONSE it lacks TAVO_fetchIDPResponseForKey.
#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/libraries/module_file.h"
#include "testsupport/libraries/stand_in_record/record_file.h"

#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Callback = void (*)(int code, const char* text);

constexpr char kScenarioFile[] = "TAVOLib.scenario.xml";
constexpr char kStateFile[] = "TAVOLib.state";
constexpr char kRecordFile[] = "TAVOLib.record";
constexpr int kNoDefaultUser = 2;
constexpr int kBadArguments = 22;
constexpr int kUnknownUser = 401;
constexpr unsigned kReferenceMagic = 0x7a5b1e0f;

struct Reference {
  unsigned magic = kReferenceMagic;
};

struct Scenario {
  std::string defaultUser;
  std::string profile;
  std::vector<std::pair<std::string, int>> statuses;
  int callbackCode = 0;
  long delayMs = 20;
  std::string after;  // the callback waits for this file
  bool releaseWaits = true;
  bool noCallback = false;
  bool nullText = false;
  bool hasCallbackText = false;
  std::string callbackText;
  bool hasUserXml = false;
  std::string userXml;

  int Status(const char* entry) const {
    for (const auto& [name, value] : statuses) {
      if (name == entry) return value;
    }
    return 0;
  }
};

struct PendingCallback {
  Callback callback;
  int code;
  bool nullText;
  std::string text;
  long delayMs;
  std::string after;
  std::string recordPath;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<pthread_t>* g_threads = nullptr;  // callbacks not yet joined, guarded by g_mutex
std::vector<void*>* g_handedOut = nullptr;    // texts not yet released, guarded by g_mutex
std::string* g_folder = nullptr;              // where the library was installed ("" when unknown)

std::string Join(const char* name) { return (g_folder != nullptr ? *g_folder : std::string(".")) + "/" + name; }

void Record(const std::string& recordPath, const std::string& line) {
  stand_in_record::AppendToRecord(recordPath, line + "\n", 0600);
}

void Record(const std::string& line) { Record(Join(kRecordFile), line); }

std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::string NodeText(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

bool Named(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

xmlDocPtr ParseXml(const std::string& text) {
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

Scenario ReadScenario() {
  Scenario scenario;
  const std::string text = ReadFile(Join(kScenarioFile));
  xmlDocPtr doc = text.empty() ? nullptr : ParseXml(text);
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  for (xmlNodePtr node = root != nullptr ? root->children : nullptr; node != nullptr; node = node->next) {
    if (Named(node, "defaultUser")) scenario.defaultUser = NodeText(node);
    if (Named(node, "profile")) scenario.profile = NodeText(node);
    if (Named(node, "status"))
      scenario.statuses.emplace_back(Attribute(node, "entry"), std::atoi(NodeText(node).c_str()));
    if (Named(node, "callback")) {
      if (!Attribute(node, "code").empty()) scenario.callbackCode = std::atoi(Attribute(node, "code").c_str());
      if (!Attribute(node, "delayMs").empty()) scenario.delayMs = std::atol(Attribute(node, "delayMs").c_str());
      scenario.after = Attribute(node, "after");
      scenario.noCallback = Attribute(node, "none") == "true";
      scenario.nullText = Attribute(node, "nullText") == "true";
    }
    if (Named(node, "releaseRef")) scenario.releaseWaits = Attribute(node, "waits") != "false";
    if (Named(node, "callbackText")) {
      scenario.hasCallbackText = true;
      scenario.callbackText = NodeText(node);
    }
    if (Named(node, "userXml")) {
      scenario.hasUserXml = true;
      scenario.userXml = NodeText(node);
    }
  }
  if (doc != nullptr) xmlFreeDoc(doc);
  return scenario;
}

// The child texts of a request document ("<pwaArgs>...").
std::string RequestValue(const char* xml, const char* name) {
  if (xml == nullptr) return "";
  xmlDocPtr doc = ParseXml(xml);
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  std::string value;
  for (xmlNodePtr node = root != nullptr ? root->children : nullptr; node != nullptr; node = node->next) {
    if (Named(node, name)) value = NodeText(node);
  }
  if (doc != nullptr) xmlFreeDoc(doc);
  return value;
}

bool IsReference(void* reference) {
  return reference != nullptr && static_cast<Reference*>(reference)->magic == kReferenceMagic;
}

// The stored user, when a device token was kept here.
std::string StoredUser() {
  const std::string state = ReadFile(Join(kStateFile));
  const size_t start = state.rfind("user=", 0) == 0 ? 5 : std::string::npos;
  if (start == std::string::npos) return "";
  return state.substr(start, state.find('\n') - start);
}

#ifndef TAVO_STAND_IN_WITHOUT_IDP_RESPONSE
bool StoreToken(const std::string& user, const std::string& token) {
  const std::string path = Join(kStateFile);
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = "user=" + user + "\ntoken=" + token + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written && rename(temporary.c_str(), path.c_str()) == 0;
}

// The "userId" of a profile JSON ("" when there is none).
std::string ProfileUserId(const std::string& profile) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  std::string errors;
  if (!reader->parse(profile.data(), profile.data() + profile.size(), &document, &errors) || !document.isObject() ||
      !document["userId"].isString()) {
    return "";
  }
  return document["userId"].asString();
}
#endif

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void* RunCallback(void* argument) {
  PendingCallback* pending = static_cast<PendingCallback*>(argument);
  timespec delay{pending->delayMs / 1000, (pending->delayMs % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
  for (int waited = 0; !pending->after.empty() && access(pending->after.c_str(), F_OK) != 0 && waited < 30000;
       ++waited) {
    timespec tick{0, 1000000L};
    nanosleep(&tick, nullptr);
  }
  pending->callback(pending->code, pending->nullText ? nullptr : pending->text.c_str());
  Record(pending->recordPath, "callback " + std::to_string(pending->code));
  delete pending;
  return nullptr;
}

int Answer(Callback callback, const Scenario& scenario, int code, const std::string& text) {
  if (scenario.noCallback) return 0;
  auto* pending = new PendingCallback{callback,          scenario.callbackCode != 0 ? scenario.callbackCode : code,
                                      scenario.nullText, scenario.hasCallbackText ? scenario.callbackText : text,
                                      scenario.delayMs,  scenario.after,
                                      Join(kRecordFile)};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunCallback, pending) != 0) {
    delete pending;
    return kBadArguments;
  }
  pthread_mutex_lock(&g_mutex);
  g_threads->push_back(thread);
  pthread_mutex_unlock(&g_mutex);
  return 0;
}

void JoinCallbacks() {
  pthread_mutex_lock(&g_mutex);
  std::vector<pthread_t> threads;
  threads.swap(*g_threads);
  pthread_mutex_unlock(&g_mutex);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

// The folder of the installed file: the path a sealed copy is named after, or the module's own path.
void ModuleAnchor() {}
std::string InstalledFolder() { return stand_in::ModuleInstalledFolder(reinterpret_cast<const void*>(&ModuleAnchor)); }

__attribute__((constructor)) void Loaded() {
  g_threads = new std::vector<pthread_t>;
  g_handedOut = new std::vector<void*>;
  g_folder = new std::string(InstalledFolder());
}

__attribute__((destructor)) void Unloaded() {
  JoinCallbacks();
  Record("unload");
  delete g_threads;
  delete g_handedOut;
  delete g_folder;
  g_threads = nullptr;
  g_handedOut = nullptr;
  g_folder = nullptr;
}

}  // namespace

TAVO_EXPORT void* TAVO_createRefExWithXMLParams(void*, const char* creationXml) {
  const Scenario scenario = ReadScenario();
  if (scenario.Status("TAVO_createRefExWithXMLParams") != 0) return nullptr;
  if (RequestValue(creationXml, "LEID") != "GM" || RequestValue(creationXml, "userAgent").empty()) return nullptr;
  Record("createRef");
  return new Reference;
}

TAVO_EXPORT int TAVO_registerClientToGroup(void* reference, const char* clientId, int) {
  if (!IsReference(reference) || clientId == nullptr) return kBadArguments;
  Record(std::string("register ") + clientId);
  return ReadScenario().Status("TAVO_registerClientToGroup");
}

TAVO_EXPORT int TAVO_setProxyCredentialsInTAVOLibSession(void* reference, const char* user, const char* password, int) {
  if (!IsReference(reference) || user == nullptr || password == nullptr) return kBadArguments;
  Record(std::string("proxy ") + user);
  return ReadScenario().Status("TAVO_setProxyCredentialsInTAVOLibSession");
}

TAVO_EXPORT int TAVO_fetchDefaultUserInfoForClientId(void* reference, const char* clientId, char** userXml) {
  if (!IsReference(reference) || clientId == nullptr || userXml == nullptr) return kBadArguments;
  Record(std::string("defaultUser clientId=") + clientId);
  const Scenario scenario = ReadScenario();
  if (const int status = scenario.Status("TAVO_fetchDefaultUserInfoForClientId"); status != 0) return status;
  std::string user = StoredUser();
  if (user.empty()) user = scenario.defaultUser;
  if (user.empty() && !scenario.hasUserXml) return kNoDefaultUser;
  const std::string text =
      scenario.hasUserXml ? scenario.userXml : "<UserData><UserID>" + XmlEscaped(user) + "</UserID></UserData>";
  *userXml = strdup(text.c_str());
  pthread_mutex_lock(&g_mutex);
  g_handedOut->push_back(*userXml);
  pthread_mutex_unlock(&g_mutex);
  return 0;
}

TAVO_EXPORT int TAVO_releaseData(void* reference, int, void* data) {
  if (!IsReference(reference) || data == nullptr) return kBadArguments;
  pthread_mutex_lock(&g_mutex);
  bool known = false;
  for (auto it = g_handedOut->begin(); it != g_handedOut->end(); ++it) {
    if (*it == data) {
      g_handedOut->erase(it);
      known = true;
      break;
    }
  }
  pthread_mutex_unlock(&g_mutex);
  if (!known) return kBadArguments;
  free(data);
  Record("releaseData");
  return ReadScenario().Status("TAVO_releaseData");
}

TAVO_EXPORT int TAVO_fetchAccessToken2(void* reference, const char* requestXml, Callback callback) {
  if (!IsReference(reference) || callback == nullptr) return kBadArguments;
  const std::string clientId = RequestValue(requestXml, "clientId");
  const std::string userGuid = RequestValue(requestXml, "userGUID");
  Record("accessToken2 clientId=" + clientId + " userGUID=" + userGuid);
  const Scenario scenario = ReadScenario();
  if (const int status = scenario.Status("TAVO_fetchAccessToken2"); status != 0) return status;
  if (clientId.empty() || RequestValue(requestXml, "clientSecret").empty()) return kBadArguments;
  std::string user = StoredUser();
  if (user.empty()) user = scenario.defaultUser;
  if (userGuid != user) return Answer(callback, scenario, kUnknownUser, "");
  return Answer(callback, scenario, 0, scenario.profile);
}

#ifndef TAVO_STAND_IN_WITHOUT_IDP_RESPONSE
TAVO_EXPORT int TAVO_fetchIDPResponseForKey(void* reference, const char* requestXml, Callback callback) {
  if (!IsReference(reference) || callback == nullptr) return kBadArguments;
  const std::string clientId = RequestValue(requestXml, "clientId");
  const std::string deviceId = RequestValue(requestXml, "deviceId");
  const std::string token = RequestValue(requestXml, "deviceToken");
  Record("idpResponse clientId=" + clientId + " deviceId=" + deviceId);
  const Scenario scenario = ReadScenario();
  if (const int status = scenario.Status("TAVO_fetchIDPResponseForKey"); status != 0) return status;
  if (clientId.empty() || deviceId.empty() || token.empty() || RequestValue(requestXml, "clientSecret").empty()) {
    return kBadArguments;
  }
  if (!StoreToken(ProfileUserId(scenario.profile), token)) return kBadArguments;
  return Answer(callback, scenario, 0,
                "<TAVOLibData><profileData><UserData><TAVOProfile>" + XmlEscaped(scenario.profile) +
                    "</TAVOProfile></UserData></profileData></TAVOLibData>");
}
#endif

TAVO_EXPORT int TAVO_releaseRef(void** reference) {
  if (reference == nullptr || !IsReference(*reference)) return kBadArguments;
  const Scenario scenario = ReadScenario();
  if (scenario.releaseWaits) JoinCallbacks();
  delete static_cast<Reference*>(*reference);
  *reference = nullptr;
  Record("releaseRef");
  return scenario.Status("TAVO_releaseRef");
}
