/*
 * Stands in for the application services in tests: it hands out dummy objects, logs what is asked
 * of it and returns preset answers instead of doing real work. Creation, destruction and service
 * calls append one text each, such as "create:MessageGateway", to a single list, so a test can
 * check their order as well as their presence. The constructor installs the object as the current
 * services and the destructor shuts the context down before uninstalling it. One non-recursive
 * mutex guards the list, the answers, the live objects and the hook, so no method may call another
 * locking method while holding it.
 */
#include "installer/tests/application_services_fake.h"

#include "installer/application_context.h"

// A stand-in object: its kind, so that a destroy call of the wrong kind shows in the record.
struct FakeApplicationServices::Object {
  std::string kind;
};

namespace {

// The context never looks inside the objects; they travel as pointers of their declared types and come back here.
template <class T>
T* As(void* object) {
  // Only the address is meaningful: an Object lives there, so the result must not be dereferenced
  // as a T.
  return reinterpret_cast<T*>(object);
}

}  // namespace

FakeApplicationServices::FakeApplicationServices() { SetApplicationServices(this); }

FakeApplicationServices::~FakeApplicationServices() {
  // Shutdown runs while this object is still installed and its set is intact, so a destroy call
  // made during it can still be recorded.
  ApplicationContext::shutdown();
  ApplicationContext::resetForTesting();
  SetApplicationServices(nullptr);
  // Frees what was never destroyed; release() erases what it deletes, so nothing here is freed
  // twice.
  for (Object* object : objects_) delete object;
}

void FakeApplicationServices::SetAnswers(const Answers& answers) {
  std::lock_guard<std::mutex> guard(lock_);
  answers_ = answers;
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<std::string> FakeApplicationServices::Calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// Matches the whole text, argument included: "setEnvironment" does not match
// "setEnvironment:test". Use CallsNamed() to ignore the argument.
bool FakeApplicationServices::Called(const std::string& call) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string& made : calls_) {
    if (made == call) return true;
  }
  return false;
}

std::vector<std::string> FakeApplicationServices::CallsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> found;
  for (const std::string& made : calls_) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The colon keeps
    // "Start" from matching "StartWorkflow", while "create" finds "create:SurveyManager".
    if (made == name || made.rfind(name + ":", 0) == 0) found.push_back(made);
  }
  return found;
}

void FakeApplicationServices::ClearCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.clear();
}

bool FakeApplicationServices::SilentMediator() const {
  std::lock_guard<std::mutex> guard(lock_);
  return silentMediator_;
}

void* FakeApplicationServices::make(const std::string& kind) {
  std::lock_guard<std::mutex> guard(lock_);
  auto* object = new Object{kind};
  objects_.insert(object);
  calls_.push_back("create:" + kind);
  return object;
}

void FakeApplicationServices::release(const void* object, const std::string& kind) {
  // Destroying null leaves no record.
  if (object == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto* own = static_cast<Object*>(const_cast<void*>(object));
  // The address is looked up before the object is read, so a pointer that is not live is logged
  // without being dereferenced.
  if (objects_.count(own) == 0) {
    calls_.push_back("destroy:unknown " + kind);
    return;
  }
  // An empty kind accepts either mediator.
  calls_.push_back("destroy:" + (kind.empty() || own->kind == kind ? own->kind : "unknown " + kind));
  // A live object is freed even when its kind did not match. A MessageGateway destroyed as a
  // SurveyManager is logged as "destroy:unknown SurveyManager" and is then gone.
  objects_.erase(own);
  delete own;
}

void FakeApplicationServices::record(const std::string& call) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(call);
}

TAVOUserProfile* FakeApplicationServices::createUserProfile() { return As<TAVOUserProfile>(make("TAVOUserProfile")); }
MessageGateway* FakeApplicationServices::createMessageGateway() { return As<MessageGateway>(make("MessageGateway")); }
WorkflowManager* FakeApplicationServices::createWorkflowManager() {
  return As<WorkflowManager>(make("WorkflowManager"));
}
SurveyManager* FakeApplicationServices::createSurveyManager() { return As<SurveyManager>(make("SurveyManager")); }
LMIMMessageManager* FakeApplicationServices::createMessageManager() {
  return As<LMIMMessageManager>(make("LMIMMessageManager"));
}
PersonalizedCarouselManager* FakeApplicationServices::createCarouselManager() {
  return As<PersonalizedCarouselManager>(make("PersonalizedCarouselManager"));
}
AsyncProductInstallManager* FakeApplicationServices::createAsyncProductInstallManager() {
  return As<AsyncProductInstallManager>(make("AsyncProductInstallManager"));
}
ViewMediatorBase* FakeApplicationServices::createViewMediator(bool silent, int, char**) {
  {
    // The guard must end with this block, because make() takes the same mutex and would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    silentMediator_ = silent;
  }
  return As<ViewMediatorBase>(make(silent ? "ViewMediatorSilent" : "ViewMediatorUI"));
}

void FakeApplicationServices::destroy(TAVOUserProfile* profile) { release(profile, "TAVOUserProfile"); }
void FakeApplicationServices::destroy(MessageGateway* gateway) { release(gateway, "MessageGateway"); }
void FakeApplicationServices::destroy(WorkflowManager* workflow) { release(workflow, "WorkflowManager"); }
void FakeApplicationServices::destroy(SurveyManager* survey) { release(survey, "SurveyManager"); }
// The base type does not tell which mediator was made, so the record uses the kind stored by
// make().
void FakeApplicationServices::destroy(ViewMediatorBase* mediator) { release(mediator, ""); }
void FakeApplicationServices::destroy(LMIMMessageManager* manager) { release(manager, "LMIMMessageManager"); }
void FakeApplicationServices::destroy(PersonalizedCarouselManager* carousel) {
  release(carousel, "PersonalizedCarouselManager");
}
void FakeApplicationServices::destroy(AsyncProductInstallManager* installs) {
  release(installs, "AsyncProductInstallManager");
}

void FakeApplicationServices::setEnvironment(TAVOUserProfile&, const std::string& name) {
  record("setEnvironment:" + name);
}
void FakeApplicationServices::initializeApplicationXML(WorkflowManager&, const std::string& path) {
  record("initializeApplicationXML:" + path);
}
void FakeApplicationServices::setProductsFolder(AsyncProductInstallManager&, const std::string& path) {
  record("setProductsFolder:" + path);
}
bool FakeApplicationServices::InitMessageGateway(MessageGateway&, QUILUtils::CommandLineParser&) {
  record("InitMessageGateway");
  std::function<void()> hook;
  {
    // The hook is copied out and run unlocked, so it may itself call methods such as Calls() or
    // SetAnswers().
    std::lock_guard<std::mutex> guard(lock_);
    hook = initMessageGatewayHook_;
  }
  if (hook) hook();
  // The answer is read after the hook, so a hook that changes the answers also changes this
  // result.
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.initMessageGateway;
}

bool FakeApplicationServices::gatewayFailureShownOnPage(MessageGateway&) {
  record("gatewayFailureShownOnPage");
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.gatewayFailureShownOnPage;
}

void FakeApplicationServices::SetInitMessageGatewayHook(std::function<void()> hook) {
  // An empty function removes the hook.
  std::lock_guard<std::mutex> guard(lock_);
  initMessageGatewayHook_ = std::move(hook);
}
bool FakeApplicationServices::StartWorkflow(WorkflowManager&) {
  // record() locks and unlocks by itself, so it has to come before the guard below.
  record("StartWorkflow");
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.startWorkflow;
}
// Returns the preset result at once; no thread is waited for.
int FakeApplicationServices::waitForWorkflowThread(WorkflowManager&) {
  record("waitForWorkflowThread");
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.workflowResult;
}
void FakeApplicationServices::waitForTermination(MessageGateway&) { record("waitForTermination"); }
DesktopAppHandOver FakeApplicationServices::handOverToDesktopApp(WorkflowManager&) {
  record("handOverToDesktopApp");
  std::lock_guard<std::mutex> hold(lock_);
  return answers_.handOver;
}
bool FakeApplicationServices::blessHelper(WorkflowManager&) {
  record("blessHelper");
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.blessHelper;
}
void FakeApplicationServices::loadLocalisationDictionary(ViewMediatorBase&, std::string& locale) {
  // Recorded before the fallback, so the log keeps the locale that was asked for.
  record("loadLocalisationDictionary:" + locale);
  std::lock_guard<std::mutex> guard(lock_);
  // With dictionaries for "en_US" and "de_DE", "fr_FR" becomes "en_US" and "de_DE" stays. Without
  // an "en_US" dictionary the locale is left unchanged.
  if (answers_.dictionaryLocales.count(locale) == 0 && answers_.dictionaryLocales.count("en_US") != 0) {
    locale = "en_US";
  }
}

void FakeApplicationServices::shutdownStarted() { record("shutdownStarted"); }
