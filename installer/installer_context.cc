/*
 * Answers the workflow, the applet host and the mediators from one attached ApplicationContext,
 * held in an atomic pointer that attach swaps. What happens without a context depends on the
 * return type: getters that return a component by reference abort the process, pointer getters
 * return null, and value getters return an empty or neutral answer. Two differ from that: the quit
 * flag then reads as true, and the view falls back to one that shows nothing. Texts are looked for
 * in the context's fields, then in the map kept here, then in the sign-in client. One mutex that
 * is not recursive guards the flags and texts, so code that holds it must not call a member that
 * locks again.
 */
#include "installer/installer_context.h"

#include <unistd.h>

#include <cstdlib>

#include "applet_host/lmim_message_manager.h"
#include "foundation/quil_logger.h"
#include "installer/application_context.h"
#include "mediator/view_mediator_base.h"
#include "platform/user_identity.h"
#include "services/tavo_user_profile.h"
#include "workflow/async_product_install_manager.h"
#include "workflow/message_gateway.h"
#include "workflow/workflow_manager.h"

namespace {

// The view of a process that has no mediator (yet, or any more): nothing is shown, every check passes.
class NoView : public WorkflowView {
 public:
  void sendMessageToView(const std::string&, const std::string&) override {}
  void onMessageFromView(const std::string&, const std::string&) override {}
  void quitApplication() override {}
  void showSignInScreen() override {}
  std::string getLocalizedString(const std::string&) override { return {}; }
  void showWindow(const std::string&) override {}
  void hideWindow() override {}
  void setProxyCredentials(const std::string&, const std::string&) override {}
  void showSpinnerScreen() override {}
  void showWelcomeScreen(bool, bool, bool) override {}
  void showSurveyScreen(unsigned) override {}
  void showPiiScreen() override {}
  void showMainScreen() override {}
  void showErrorAlert(const std::string&, unsigned, const std::string&, const std::string&, const std::string&,
                      const std::string&, bool) override {}
  void showPathErrorAlert(const std::string&, const std::string&, const std::string&, bool,
                          const std::string&) override {}
  void showCompatibilityErrorAlert(const std::string&) override {}
  void showProxyAlert() override {}
  void updateMLMProgress(int, bool) override {}
  void updateProductProgress(int) override {}
  void updateMLMInstallWeightage(const std::string&, unsigned) override {}
  void updateCancelButtonState(bool) override {}
  void showQuitConfirmation() override {}
  void showQuittingScreen() override {}
  void showLaunchingProductScreen() override {}
  // Clearing errorNumber keeps a caller from reading a number left there by an earlier check.
  bool isInstallableLocation(const std::string&, std::string& errorNumber) override {
    errorNumber.clear();
    return true;
  }
};

// A component that the context makes with itself (`what` names it) is missing: a fault of the process entry, never
// of the run.
template <class T>
T& Present(T* component, const char* /*what*/) {
  // A reference cannot say "missing", so the process stops here rather than at some later use of a
  // null component.
  if (component == nullptr) std::abort();
  return *component;
}

}  // namespace

// The silent view exists from construction on, so viewMediator has something to return before the
// first attach.
InstallerContext::InstallerContext() : noView_(std::make_unique<NoView>()) {}

// Detaching withdraws the registrations, which would otherwise point at a destroyed object.
InstallerContext::~InstallerContext() { attach(nullptr); }

void InstallerContext::attach(ApplicationContext* context) {
  // The pointer is in place before the object is registered, so whoever finds the registration
  // also finds the context. The exchange also yields the old pointer, by which a second detach is
  // known to have nothing to undo.
  ApplicationContext* previous = context_.exchange(context);
  if (context != nullptr) {
    RegisterWorkflowContext(this);
    RegisterMediatorContext(this);
  } else if (previous != nullptr) {
    // Another InstallerContext may have registered itself in the meantime; only a registration
    // that is still this object's own is withdrawn.
    if (RegisteredWorkflowContext() == this) RegisterWorkflowContext(nullptr);
    if (RegisteredMediatorContext() == this) RegisterMediatorContext(nullptr);
  }
}

// For callers that cannot go on without a context: it aborts when none is attached. Members that
// must also work early or late load context_ and test it themselves.
ApplicationContext& InstallerContext::context() const { return Present(context_.load(), "context attached"); }

ApplicationContextInterface& InstallerContext::applicationContext() { return context().contextInterface(); }

// With no context the answer is true, so code that polls this flag stops instead of running on
// without one.
bool InstallerContext::quitFlag() const {
  ApplicationContext* context = context_.load();
  return context == nullptr || context->quitRequested.load();
}

void InstallerContext::setQuitFlag(bool quit) {
  // Without a context the request is dropped, and quitFlag answers true in that state anyway.
  if (ApplicationContext* context = context_.load()) context->quitRequested = quit;
}

bool InstallerContext::flag(Flag which) const {
  // Asked of the process itself, so it needs neither the lock nor a context, and it is separate
  // from kElevated, which is a stored setting.
  if (which == Flag::kRoot) return platform::IsElevated();
  ApplicationContext* context = context_.load();
  std::lock_guard<std::mutex> guard(lock_);
  // This flag lives here, so it is answered before the null test and works with no context
  // attached.
  if (which == Flag::kTestSignIn) return testSignIn_;
  if (context == nullptr) return false;
  switch (which) {
    case Flag::kElevated: return context->isAdmin;
    case Flag::kTestWorkflow: return context->isTestWorkflow;
    case Flag::kSilent: return context->isSilent;
    case Flag::kUpdater: return context->isUpdater;
    case Flag::kSiblingProduct: return context->isQrpkFlow;
    // This call runs with lock_ held, so remember() must not come back to a member of this object
    // that takes the lock.
    case Flag::kRememberProxy: return context->proxyCredentials.remember();
    default: return false;
  }
}

void InstallerContext::setFlag(Flag which, bool value) {
  ApplicationContext* context = context_.load();
  std::lock_guard<std::mutex> guard(lock_);
  // Kept here, and so stored even while no context is attached. Any other flag set in that state
  // is dropped by the null test below and is not replayed on attach.
  if (which == Flag::kTestSignIn) {
    testSignIn_ = value;
    return;
  }
  if (context == nullptr) return;
  switch (which) {
    case Flag::kElevated: context->isAdmin = value; break;
    case Flag::kTestWorkflow: context->isTestWorkflow = value; break;
    case Flag::kSilent: context->isSilent = value; break;
    case Flag::kUpdater: context->isUpdater = value; break;
    case Flag::kSiblingProduct: context->isQrpkFlow = value; break;
    case Flag::kRememberProxy: context->proxyCredentials.setRemember(value); break;
    // Whether the process runs as root is the process's, not a setting.
    default: break;
  }
}

InstallMode InstallerContext::installMode() const {
  ApplicationContext* context = context_.load();
  std::lock_guard<std::mutex> guard(lock_);
  if (context == nullptr) return InstallMode::kNormal;
  // The context holds the mode as a plain int. A number that matches neither ESD mode reads as
  // kNormal, so an unknown value never reaches the callers as an invalid enum.
  switch (context->installMode) {
    case static_cast<int>(InstallMode::kEsd): return InstallMode::kEsd;
    case static_cast<int>(InstallMode::kOemEsd): return InstallMode::kOemEsd;
    default: return InstallMode::kNormal;
  }
}

// The caller must hold lock_ and finish with the field before releasing it, because the pointer
// leads to the live string in the context. False means either that no context is attached or that
// the context has no field for this text; callers treat both alike and turn to texts_.
bool InstallerContext::contextField(Text which, std::string*& field) const {
  ApplicationContext* context = context_.load();
  field = nullptr;
  if (context == nullptr) return false;
  switch (which) {
    case Text::kInstallHelperPipeName: field = &context->installHelperPipeName; break;
    case Text::kInstallHelper2PipeName: field = &context->installHelper2PipeName; break;
    case Text::kWorkflowId: field = &context->workflowId; break;
    case Text::kInstallerWorkflowId: field = &context->brixInstallerWorkflowId; break;
    case Text::kSessionId: field = &context->sessionId; break;
    case Text::kEdtWorkflow: field = &context->isEdtWorkflow; break;
    case Text::kDesktopAppVersion: field = &context->desktopAppVersion; break;
    case Text::kMountedVolumePath: field = &context->mountedVolumePath; break;
    case Text::kDiskImagePath: field = &context->diskImagePath; break;
    default: break;
  }
  return field != nullptr;
}

// Last resort of text(), called after lock_ is released. It gives an empty string when there is no
// context, no sign-in client, or no value of the client's for this text.
std::string InstallerContext::profileText(Text which) const {
  ApplicationContext* context = context_.load();
  if (context == nullptr || context->userProfile == nullptr) return {};
  const TAVOUserProfile& profile = *context->userProfile;
  switch (which) {
    // The account id and the user GUID are the same value here; they can differ only when setText
    // has stored one of them.
    case Text::kSignedInAccountId:
    case Text::kUserGuid: return profile.getUserId();
    case Text::kUserServiceLevel: return profile.getServiceLevel();
    case Text::kUserServiceCode: return profile.getServiceCode();
    case Text::kCountryCode: return profile.getCountryCode();
    case Text::kAccessToken: return profile.getAccessToken();
    case Text::kAudienceUserId: return profile.getUserIdLocalPart();
    case Text::kClientId: return profile.getInstallerClientId();
    default: return {};
  }
}

// The first source that has an entry wins, even if its text is empty. For kUserGuid never set,
// contextField is false and texts_ has no entry, so the answer is the client's user id; after
// setText(kUserGuid, "") the entry is found and the answer is empty. A context field that is empty
// is likewise returned as it is.
std::string InstallerContext::text(Text which) const {
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::string* field = nullptr;
    if (contextField(which, field)) return *field;
    const auto found = texts_.find(which);
    if (found != texts_.end()) return found->second;
    // Reached only when no context is attached and nothing was set, since an attached context has
    // a field for this text. The answer is the word "false", not an empty string.
    if (which == Text::kEdtWorkflow) return "false";
  }
  // The sign-in client guards its own fields.
  return profileText(which);
}

void InstallerContext::setText(Text which, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string* field = nullptr;
  // The same test as in text(), so a value is written where the next read looks first. Without a
  // context even the context's own texts go to texts_; attach does not copy them over, and from
  // then on the context's field answers.
  if (contextField(which, field)) {
    *field = value;
  } else {
    texts_[which] = value;
  }
}

void InstallerContext::setProxyCredentials(const std::string& userName, const std::string& password) {
  // With no context there is nowhere to keep the credentials, and they are dropped.
  if (ApplicationContext* context = context_.load()) context->proxyCredentials.set(userName, password);
}

std::string InstallerContext::getProxyUserName() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->proxyCredentials.userName() : std::string();
}

std::string InstallerContext::getProxyPassword() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->proxyCredentials.password() : std::string();
}

// A static function of ApplicationContext, so the path can be had with no context attached.
std::string InstallerContext::getTempExtractionPath() { return ApplicationContext::getTempExtractionPath(); }

bool InstallerContext::initMessageGateway() {
  ApplicationContext* context = context_.load();
  return context != nullptr && context->initMessageGateway();
}

// Aborts if either the context or the manager is missing. Code that may run before the manager
// exists should ask workflow(), which returns null instead.
WorkflowManager& InstallerContext::workflowManager() { return Present(context().workflowManager, "workflow manager"); }

WorkflowView& InstallerContext::viewMediator() {
  ApplicationContext* context = context_.load();
  // Both gaps, no context and no mediator yet, lead to the silent view, so callers need no null
  // test. A reference kept from that time stays with the silent view; ask again to reach a
  // mediator that was set later.
  if (context == nullptr || context->viewMediator == nullptr) return *noView_;
  return *context->viewMediator;
}

PeerChannel& InstallerContext::messageGateway() { return Present(context().messageGateway, "message gateway"); }

AppletHost& InstallerContext::appletHost() { return Present(context().lmimMessageManager, "applet host"); }

CompatibilityCheck& InstallerContext::compatibilityCheck() {
  return Present(context().compatibilityCheck, "compatibility check");
}

ProductsData& InstallerContext::productsData() { return Present(context().productsData, "product catalogue"); }

SurveyManager& InstallerContext::surveyManager() { return Present(context().surveyManager, "survey"); }

TAVOUserProfile& InstallerContext::userProfile() { return Present(context().userProfile, "sign-in client"); }

// The configuration is a member of the context and not a pointer, so an attached context is all it
// needs.
LaunchConfig& InstallerContext::getLaunchConfig() { return context().launchConfig; }

std::string InstallerContext::getProfileJson() {
  ApplicationContext* context = context_.load();
  // Callers get the same empty string for no context and for no sign-in client.
  return context != nullptr && context->userProfile != nullptr ? context->userProfile->getProfileJson() : "";
}

std::string InstallerContext::getDeviceId() {
  ApplicationContext* context = context_.load();
  return context != nullptr && context->userProfile != nullptr ? context->userProfile->getDeviceId() : "";
}

bool InstallerContext::getDesktopServicePreLaunchFlag() {
  int set;
  {
    // The value is copied in a scope of its own because flag() below takes lock_ too; calling it
    // with the lock held would lock the same mutex twice.
    std::lock_guard<std::mutex> guard(lock_);
    set = preLaunchFlag_;
  }
  // Three states: at -1 the sibling-product flag decides, while 0 and 1 are explicit choices.
  // After a call with false the answer is false even for a sibling product.
  return set < 0 ? flag(Flag::kSiblingProduct) : set == 1;
}

void InstallerContext::setDesktopServicePreLaunchFlag(bool set) {
  std::lock_guard<std::mutex> guard(lock_);
  preLaunchFlag_ = set ? 1 : 0;
}

void InstallerContext::sendDesktopAppVersion(const std::string& version) {
  ApplicationContext* context = context_.load();
  if (context == nullptr || context->messageGateway == nullptr) {
    // With no gateway to send through, the version is kept as a text, in the context's field if a
    // context is attached and in texts_ otherwise. Once there is a gateway, the version goes to it
    // and nothing is stored here.
    setText(Text::kDesktopAppVersion, version);
    return;
  }
  context->messageGateway->sendDesktopAppVersion(version);
}

void InstallerContext::updateProductProgressCallbackProc(const ProductProgressRecord& record) {
  // A static function of WorkflowManager, so progress is passed on without looking at the attached
  // context or its manager pointer.
  WorkflowManager::updateProductProgressCallbackProc(record);
}

void InstallerContext::onAutoInstallAppsStatus(const std::string& payload) {
  ApplicationContext* context = context_.load();
  // A status that arrives while there is no install manager is dropped, not queued. The same holds
  // for deployment events below.
  if (context != nullptr && context->asyncProductInstallManager != nullptr) {
    context->asyncProductInstallManager->onAutoInstallAppsStatus(payload);
  }
}

void InstallerContext::onProductDeploymentEvent(const std::string& payload) {
  ApplicationContext* context = context_.load();
  if (context != nullptr && context->asyncProductInstallManager != nullptr) {
    context->asyncProductInstallManager->onProductDeploymentEvent(payload);
  }
}

bool InstallerContext::hasProgressContributor(const std::string& productCode) {
  ApplicationContext* context = context_.load();
  // Without an install manager no product can have a contributor, so the answer is false.
  return context != nullptr && context->asyncProductInstallManager != nullptr &&
         context->asyncProductInstallManager->hasProgressContributor(productCode);
}

bool InstallerContext::preLaunchDesktopService() {
  ApplicationContext* context = context_.load();
  // False covers both a missing workflow manager and a pre-launch that the manager answered with
  // false.
  return context != nullptr && context->workflowManager != nullptr && context->workflowManager->preLaunchDesktopService();
}

AsyncProductInstallManager& InstallerContext::asyncProductInstallManager() {
  return Present(context().asyncProductInstallManager, "asynchronous product installs");
}

// Returns null where viewMediator() would give the silent view, so a caller can tell whether a
// real mediator exists.
ViewMediatorBase* InstallerContext::mediator() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->viewMediator : nullptr;
}

std::string InstallerContext::locale() {
  ApplicationContext* context = context_.load();
  // The lock covers the copy of the string; the caller's copy is then independent of later
  // changes.
  std::lock_guard<std::mutex> guard(lock_);
  return context != nullptr ? context->locale : std::string();
}

// Hands out the context's own record by reference and aborts without a context. lock_ does not
// cover what callers do with it.
ProxyCredentialsRecord& InstallerContext::proxyCredentials() { return context().proxyCredentials; }

// This getter and the pointer getters after it return null both without a context and while the
// component is not set, so callers must test the result. The object pointed to belongs to the
// context's side, and the pointer is read anew on each call.
WorkflowManager* InstallerContext::workflow() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->workflowManager : nullptr;
}

TAVOUserProfile* InstallerContext::profile() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->userProfile : nullptr;
}

PersonalizedCarouselManager* InstallerContext::carousel() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->carouselManager : nullptr;
}

SurveyManager* InstallerContext::survey() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->surveyManager : nullptr;
}

MessageGateway* InstallerContext::gateway() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->messageGateway : nullptr;
}

ProductsData* InstallerContext::products() {
  ApplicationContext* context = context_.load();
  return context != nullptr ? context->productsData : nullptr;
}

bool InstallerContext::startWorkflow() {
  ApplicationContext* context = context_.load();
  // False without a context, in which case nothing is started.
  return context != nullptr && context->startWorkflow();
}
