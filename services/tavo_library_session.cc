// TAVOUserProfile: sessions with the identity library (found in the maker's shared folders, loaded only through
// the verified loader), the signed-in user of the machine and the hand-over of a device token.
//
// The library answers through a callback without a context pointer. Each request therefore hands the library a
// callback of its own (one of kRequestSlots functions), and the process keeps, per callback, the profile waiting
// for its answer, under one lock with a condition variable: the callback writes that profile's three callback
// fields and wakes it. A request that is given up (the time limit) retires its callback for the rest of the
// process, so its late answer is dropped, never taken as the answer of a later request; the library stays loaded
// too, since its own thread may still call into it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/file_utils.h"
#include "foundation/installer_version.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "services/tavo_user_profile.h"

namespace {

constexpr char kLogTag[] = "TAVOUserProfile";

constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
constexpr char kWebClientId[] = "ElpfpjxrrJfefAeelnqokmNye_w3_4";
constexpr char kUserAgent[] = "{\"ac\":\"LMInstaller\",\"av\":\"" QUIL_INSTALLER_VERSION "\"}";
constexpr char kArgumentsRoot[] = "<pwaArgs/>";
constexpr char kUserIdQuery[] = "/UserData/UserID";
constexpr char kProfileQuery[] = "/TAVOLibData/profileData/UserData/TAVOProfile";

constexpr char kQlcLibrary[] = "QLC/TAVOLib.so";
constexpr char kQ7Library[] = "Q7/x64/TAVOLib.so";

constexpr char kFoundQlc[] = "TAVOLib found with QLC Package";
constexpr char kMissingQlc[] = "QLC: TAVOLib does not exist at path:%s";
constexpr char kCheckingQ7[] = "Now checking TAVOLib with Q7";
constexpr char kFoundQ7[] = "TAVOLib found with Q7 Package";
constexpr char kMissingQ7[] = "Q7: TAVOLib does not exist at path:%s";
constexpr char kLoadFailed[] = "Failed to load TAVOLib at path:%s (%s)";
constexpr char kLoaded[] = "TAVOLib successfully loaded";
constexpr char kInvalidLibrary[] = "Invalid TAVOLib at path:%s";
constexpr char kReferenceFailed[] = "Failed in creating TAVOLib reference in openTAVOLibSessionWithXMLParams";
constexpr char kRegisterFailed[] = "Failed to register client ID to buddy group of MAM. Error: %d";
constexpr char kRegisterWebFailed[] = "Failed to register web client ID to buddy group of MAM. Error: %d";
constexpr char kProxyFailed[] =
    "Failed to setProxyCredentials for the TAVOLib session in SetProxyCredentialsInTAVOLibSession function of "
    "TAVOLib!";
constexpr char kCloseFailed[] = "Error while closing TAVOLib session : %d";
constexpr char kUnloadFailed[] = "Error while unloading TAVOLib";
constexpr char kCallbackArrived[] = "TavolibCallback inde";
constexpr char kDefaultUserFailed[] = "Failed to get default user from TAVOLib. Error: %d";
constexpr char kUserXmlUnreadable[] = "failed in to init user XML in getDefaultUserForClientId";
constexpr char kReleaseFailed[] = "Failed in release user data function. Error: %d";
constexpr char kNoProfile[] = "Failed to get User Profile json from userXmlObj";
constexpr char kDefaultUserFound[] = "Default user found";
constexpr char kStoreFailed[] = "Error occured in storing deviceToken: %d";
constexpr char kNoAnswer[] = "No answer from TAVOLib within %lld ms; its session is given up";
constexpr char kNoRequestSlot[] = "Every callback for TAVOLib was given up by an earlier request; none is asked";

// Requests a process may make, counting those given up: each needs a callback of its own.
constexpr size_t kRequestSlots = 32;

// Per request slot, the profile waiting for the answer through that slot's callback (null when none) and whether
// the slot was given up; and what wakes a waiting profile. Never destroyed: a library thread may still call back
// while the process ends.
struct CallbackSlots {
  std::mutex mutex;
  std::condition_variable answered;
  std::array<TAVOUserProfile*, kRequestSlots> waiting{};
  std::array<bool, kRequestSlots> givenUp{};
};

CallbackSlots& Slots() {
  static CallbackSlots* slots = new CallbackSlots;
  return *slots;
}

template <size_t... Request>
constexpr std::array<TAVOCallbackFn, sizeof...(Request)> CallbackTable(std::index_sequence<Request...>) {
  return {&TAVOUserProfile::TavolibCallback<Request>...};
}

// The callback of each request slot.
constexpr std::array<TAVOCallbackFn, kRequestSlots> kCallbacks =
    CallbackTable(std::make_index_sequence<kRequestSlots>());

// Libraries whose callback never came: kept loaded for the rest of the process.
void KeepLoaded(std::unique_ptr<QUILUtils::NativeLibrary> library) {
  static std::mutex* mutex = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<QUILUtils::NativeLibrary>>;
  std::lock_guard<std::mutex> hold(*mutex);
  kept->push_back(std::move(library));
}

template <typename Function>
bool Resolve(const QUILUtils::NativeLibrary& library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(library.getMethodHandle(name));
  return out != nullptr;
}

struct Candidate {
  QUILUtils::FileUtils::PathType kind;
  const char* file;
};

constexpr Candidate kCandidates[] = {
    {QUILUtils::FileUtils::PATH_DESKTOP_COMMON, kQlcLibrary},
    {QUILUtils::FileUtils::PATH_MAM_UTILITY, kQ7Library},
};

// A regular file (or anything but a folder) at the candidate's place.
bool CandidatePath(const Candidate& candidate, std::string& path) {
  if (!QUILUtils::FileUtils::GetDirectoryPath(candidate.kind, path) ||
      !QUILUtils::FileUtils::AppendPath(path, candidate.file)) {
    return false;
  }
  bool isDirectory = false;
  return QUILUtils::FileUtils::PathExists(path, isDirectory) && !isDirectory;
}

// Calls close on every way out of a scope.
class SessionCloser {
 public:
  SessionCloser(TAVOUserProfile& profile, TAVOLibSession& session) : profile_(profile), session_(session) {}
  ~SessionCloser() { profile_.closeTAVOLibSession(session_); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  TAVOUserProfile& profile_;
  TAVOLibSession& session_;
};

}  // namespace

bool TAVOUserProfile::openTAVOLibSessionWithXMLParams(TAVOLibSession& session, const std::string& proxyUser,
                                                      const std::string& proxyPassword) {
  session.library = std::make_unique<QUILUtils::NativeLibrary>();
  std::string loadedPath;
  for (size_t i = 0; i < std::size(kCandidates) && loadedPath.empty(); ++i) {
    std::string path;
    const bool present = CandidatePath(kCandidates[i], path);
    if (i == 0) {
      if (present) {
        log(quil::QUIL_LOG_TRACE, kFoundQlc);
      } else {
        log(quil::QUIL_LOG_TRACE, kMissingQlc, path.c_str());
      }
    } else {
      log(quil::QUIL_LOG_TRACE, kCheckingQ7);
      log(quil::QUIL_LOG_TRACE, present ? kFoundQ7 : kMissingQ7, path.c_str());
    }
    if (!present) continue;
    std::string reason;
    if (session.library->loadVerifiedLibraryWithPath(path, reason) == QUILUtils::VerifiedLoadResult::kLoaded) {
      log(quil::QUIL_LOG_TRACE, kLoaded);
      loadedPath = path;
    } else {
      // A library that fails the check counts as absent here; the next place may hold a good one.
      log(quil::QUIL_LOG_WARN, kLoadFailed, path.c_str(), reason.c_str());
    }
  }
  if (loadedPath.empty()) return false;

  const QUILUtils::NativeLibrary& library = *session.library;
  const bool complete =
      Resolve(library, "TAVO_createRefExWithXMLParams", session.createRefExWithXMLParams) &&
      Resolve(library, "TAVO_registerClientToGroup", session.registerClientToGroup) &&
      Resolve(library, "TAVO_releaseRef", session.releaseRef) &&
      Resolve(library, "TAVO_setProxyCredentialsInTAVOLibSession", session.setProxyCredentialsInTAVOLibSession) &&
      Resolve(library, "TAVO_fetchDefaultUserInfoForClientId", session.fetchDefaultUserInfoForClientId) &&
      Resolve(library, "TAVO_fetchAccessToken2", session.fetchAccessToken2) &&
      Resolve(library, "TAVO_fetchIDPResponseForKey", session.fetchIDPResponseForKey) &&
      Resolve(library, "TAVO_releaseData", session.releaseData);
  if (!complete) {
    log(quil::QUIL_LOG_WARN, kInvalidLibrary, loadedPath.c_str());
    return false;
  }

  QUILUtils::XMLParser creation;
  void* root = nullptr;
  std::string creationXml;
  if (creation.initWithXMLString(kArgumentsRoot) && creation.getRootNode(root) &&
      creation.addChildToNode("LEID", "GM", root) && creation.addChildToNode("userAgent", kUserAgent, root)) {
    creation.getXMLString(creationXml);
  }
  session.reference = creationXml.empty() ? nullptr : session.createRefExWithXMLParams(nullptr, creationXml.c_str());
  if (session.reference == nullptr) {
    log(quil::QUIL_LOG_WARN, kReferenceFailed);
    return false;
  }
  // The installer's two clients, whatever the environment.
  int status = session.registerClientToGroup(session.reference, kInstallerClientId, 0);
  if (status != 0) {
    log(quil::QUIL_LOG_WARN, kRegisterFailed, status);
    return false;
  }
  status = session.registerClientToGroup(session.reference, kWebClientId, 0);
  if (status != 0) {
    log(quil::QUIL_LOG_WARN, kRegisterWebFailed, status);
    return false;
  }
  if (!proxyUser.empty() && session.setProxyCredentialsInTAVOLibSession(session.reference, proxyUser.c_str(),
                                                                        proxyPassword.c_str(), 0) != 0) {
    log(quil::QUIL_LOG_WARN, kProxyFailed);
  }
  return true;
}

void TAVOUserProfile::closeTAVOLibSession(TAVOLibSession& session) {
  if (session.reference != nullptr && session.releaseRef != nullptr) {
    const int status = session.releaseRef(&session.reference);
    if (status != 0) log(quil::QUIL_LOG_WARN, kCloseFailed, status);
  }
  session.reference = nullptr;
  if (!session.library || !session.library->isLoaded()) return;
  if (session.callbackOutstanding) {
    KeepLoaded(std::move(session.library));
    return;
  }
  if (!session.library->unloadLibrary()) log(quil::QUIL_LOG_WARN, kUnloadFailed);
}

template <size_t Request>
void TAVOUserProfile::TavolibCallback(int code, const char* text) {
  CallbackSlots& slots = Slots();
  std::lock_guard<std::mutex> hold(slots.mutex);
  TAVOUserProfile* profile = slots.waiting[Request];
  const quil::TaggedLog log{kLogTag, profile != nullptr ? profile->logger() : nullptr};
  log(quil::QUIL_LOG_INFO, kCallbackArrived);
  // A late answer (its request was given up) or a second one finds nobody waiting: dropped.
  if (profile == nullptr) return;
  profile->callbackCode_ = code;
  profile->callbackText_ = text != nullptr ? text : "";
  // Last: the waiting thread reads the code and text once it sees the flag (under the same lock).
  profile->callbackReceived_ = true;
  slots.waiting[Request] = nullptr;
  slots.answered.notify_all();
}

bool TAVOUserProfile::requestThroughCallback(TAVOLibSession& session, bool deviceToken, const std::string& requestXml) {
  CallbackSlots& slots = Slots();
  size_t request = kRequestSlots;
  {
    std::lock_guard<std::mutex> hold(slots.mutex);
    for (size_t i = 0; i < kRequestSlots && request == kRequestSlots; ++i) {
      if (!slots.givenUp[i] && slots.waiting[i] == nullptr) request = i;
    }
    if (request != kRequestSlots) {
      callbackReceived_ = false;
      callbackCode_ = 0;
      callbackText_.clear();
      slots.waiting[request] = this;
    }
  }
  if (request == kRequestSlots) {
    log(quil::QUIL_LOG_WARN, kNoRequestSlot);
    return false;
  }
  const TAVOCallbackFn callback = kCallbacks[request];
  const int status = deviceToken ? session.fetchIDPResponseForKey(session.reference, requestXml.c_str(), callback)
                                 : session.fetchAccessToken2(session.reference, requestXml.c_str(), callback);
  std::unique_lock<std::mutex> lock(slots.mutex);
  if (status != 0) {
    // Refused: the library will not call this slot's callback; it serves the next request.
    if (slots.waiting[request] == this) slots.waiting[request] = nullptr;
    lock.unlock();
    log(quil::QUIL_LOG_WARN, kDefaultUserFailed, status);
    return false;
  }
  if (!slots.answered.wait_for(lock, libraryTimings_.callbackWait, [this] { return callbackReceived_; })) {
    slots.waiting[request] = nullptr;
    slots.givenUp[request] = true;
    session.callbackOutstanding = true;
    lock.unlock();
    log(quil::QUIL_LOG_WARN, kNoAnswer, static_cast<long long>(libraryTimings_.callbackWait.count()));
    return false;
  }
  return true;
}

bool TAVOUserProfile::buildRequestXml(bool deviceToken, const std::string& userGuid, std::string& xml) {
  const Environment env = environment();
  QUILUtils::XMLParser document;
  void* root = nullptr;
  if (!document.initWithXMLString(kArgumentsRoot) || !document.getRootNode(root) ||
      !document.addChildToNode("clientId", env.installerClientId, root) ||
      !document.addChildToNode("clientSecret", env.installerClientSecret, root) ||
      !document.addChildToNode("scope", env.scopes, root)) {
    return false;
  }
  if (deviceToken) {
    if (!document.addChildToNode("deviceId", getDeviceId(), root) ||
        !document.addChildToNode("deviceToken", getDeviceToken(), root)) {
      return false;
    }
  } else if (!document.addChildToNode("userGUID", userGuid, root)) {
    return false;
  }
  return document.getXMLString(xml) && !xml.empty();
}

bool TAVOUserProfile::getDefaultUserForClientId() {
  TAVOLibSession session;
  SessionCloser closer(*this, session);
  if (!openTAVOLibSessionWithXMLParams(session, getProxyUser(), getProxyPassword())) return false;

  // The user is looked up for the installer's own client, also in TEST.
  char* userXml = nullptr;
  const int status = session.fetchDefaultUserInfoForClientId(session.reference, kInstallerClientId, &userXml);
  const std::string userText = userXml != nullptr ? userXml : "";
  // What the library handed out goes back to it on every path.
  if (userXml != nullptr) {
    const int released = session.releaseData(session.reference, 0, userXml);
    if (released != 0) log(quil::QUIL_LOG_WARN, kReleaseFailed, released);
  }
  if (status != 0) {
    log(quil::QUIL_LOG_WARN, kDefaultUserFailed, status);
    return false;
  }
  QUILUtils::XMLParser user;
  if (!user.initWithXMLString(userText)) {
    log(quil::QUIL_LOG_WARN, kUserXmlUnreadable);
    return false;
  }
  std::string userGuid;
  if (!user.stringValueForXQuery(kUserIdQuery, userGuid)) {
    log(quil::QUIL_LOG_WARN, kNoProfile);
    return false;
  }
  std::string request;
  if (!buildRequestXml(false, userGuid, request) || !requestThroughCallback(session, false, request)) return false;
  int code = 0;
  std::string profileText;
  {
    std::lock_guard<std::mutex> hold(Slots().mutex);
    code = callbackCode_;
    profileText = callbackText_;
  }
  if (code != 0) {
    log(quil::QUIL_LOG_WARN, kDefaultUserFailed, code);
    return false;
  }
  getUserProfileJson(profileText, true);
  log(quil::QUIL_LOG_INFO, kDefaultUserFound);
  return true;
}

bool TAVOUserProfile::storeDeviceTokenAndGetDefaultUser() {
  if (getDeviceToken().empty()) return true;
  TAVOLibSession session;
  SessionCloser closer(*this, session);
  if (!openTAVOLibSessionWithXMLParams(session, getProxyUser(), getProxyPassword())) return false;

  std::string request;
  if (!buildRequestXml(true, "", request) || !requestThroughCallback(session, true, request)) return false;
  int code = 0;
  std::string answer;
  {
    std::lock_guard<std::mutex> hold(Slots().mutex);
    code = callbackCode_;
    answer = callbackText_;
  }
  if (code != 0) {
    log(quil::QUIL_LOG_WARN, kStoreFailed, code);
    return false;
  }
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(answer)) {
    log(quil::QUIL_LOG_WARN, kUserXmlUnreadable);
    return false;
  }
  std::string profileText;
  if (!document.stringValueForXQuery(kProfileQuery, profileText)) {
    log(quil::QUIL_LOG_WARN, kNoProfile);
    return false;
  }
  getUserProfileJson(profileText, true);
  return true;
}
