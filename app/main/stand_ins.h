// The least forms of the components above the application core that the process entry needs to run each way:
// the workflow manager, the message gateway, the view mediators, the sign-in client, the applet host's message
// manager, the survey and carousel clients and the asynchronous product installs. Each does only what the
// application core relies on and records its calls (StandInCalls, and one INFO line each in the application's
// log); the subsystems' own classes of the same names take their place.
//
//   - WorkflowManager: its thread ends the workflow at once in the interactive process and the silent run (state
//     0x1F00, result 0; the interactive mediator quits the application), and in the elevated child waits until it
//     is told to stop. No step of the install state machine runs.
//   - MessageGateway: in the elevated child (root, with --pipename) it opens the channel to the parent and lives
//     until the parent ends it; a child without root rights is refused; elsewhere there is no channel.
//   - ViewMediatorUI: its windows are the application delegate's; it starts the workflow when its views are made,
//     as the page's "documentReady" would, and answers localised strings from its dictionary text.
//
// Thread rules: the record is guarded; each object's own rules are noted below. Ownership: the application
// services make and destroy the objects; a destroyed workflow manager or gateway has joined its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/comm_bridge_impl.h"

namespace QUILUtils {
class CommandLineParser;
}

// The calls the stand-ins saw, in order ("WorkflowManager::StartWorkflow", "ViewMediatorUI::initViews:<url>").
std::vector<std::string> StandInCalls();
void ClearStandInCalls();

class TAVOUserProfile {
 public:
  void setEnvironment(const std::string& name);
  std::string environment() const;

 private:
  mutable std::mutex lock_;
  std::string environment_;  // guarded by lock_
};

// Its thread and state: StartWorkflow, waitForWorkflowThread and the destructor from one thread at a time; the
// state from any thread.
class WorkflowManager {
 public:
  WorkflowManager() = default;
  ~WorkflowManager();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  bool StartWorkflow();
  int waitForWorkflowThread();
  void launchDesktopApp(int first, int second);
  void initializeApplicationXML(const std::string& path);
  bool blessHelper();

  // The shared record's state code.
  std::atomic<uint32_t> state{0};

 private:
  void run();

  std::mutex lock_;
  std::condition_variable stopRequested_;
  bool stop_ = false;  // guarded by lock_
  std::thread thread_;
  std::atomic<int> errorCode_{0};
};

// InitMessageGateway and waitForTermination on the main thread; the reader on its own thread.
class MessageGateway {
 public:
  MessageGateway() = default;
  ~MessageGateway();
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  bool InitMessageGateway(QUILUtils::CommandLineParser& parser);
  void waitForTermination();

 private:
  static void PacketArrived(void* gateway);
  void readPackets();

  CommBridgeImpl bridge_;
  std::string pipeName_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool packetWaiting_ = false;  // guarded by lock_
  bool stop_ = false;           // guarded by lock_
};

// The mediators: main-thread calls, except that any thread may ask for strings and quit.
class ViewMediatorBase {
 public:
  virtual ~ViewMediatorBase() = default;
  virtual void sendMessageToView(const std::string& name, const std::string& data);
  virtual void onMessageFromView(const std::string& name, const std::string& data);
  virtual void quitApplication();
  virtual void showSignInScreen();
  virtual std::string getLocalizedString(const std::string& key);
  virtual void showWindow(const std::string& title);
  virtual void hideWindow();
  virtual void setProxyCredentials(const std::string& user, const std::string& password);

  void showSpinnerScreen() { sendMessageToView("showSpinnerScreen", ""); }
};

class ViewMediatorSilent : public ViewMediatorBase {};

class ViewMediatorUI : public ViewMediatorBase {
 public:
  ViewMediatorUI(int argc, char** argv);

  void quitApplication() override;
  std::string getLocalizedString(const std::string& key) override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;

  void initViews(void* parentView, const std::string& url);
  void showMainView();
  void showTavoView();
  // The localisation dictionary's text (a JSON object of strings).
  void setLocalizationText(const std::string& text);

 private:
  std::mutex lock_;
  std::string localizationText_;  // guarded by lock_
};

class LMIMMessageManager {
 public:
  virtual ~LMIMMessageManager() = default;
};

class SurveyManager {};
class PersonalizedCarouselManager {};

class AsyncProductInstallManager {
 public:
  void setProductsFolder(const std::string& path);

 private:
  std::string productsFolder_;
};
