// Shared pieces of the helper tool's tests: a sandbox whose root-only folder holds the helper's socket, the build's
// signing root trusted, the helper's server running in this process on a thread of its own, the recording program
// placed in the sandbox, installer bundles (signed, with a program that records where the bundle says) for what the
// helper starts, a scripted server that answers like a helper would (or would not), and the lines the helper and
// the client logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "foundation/application_log_hook.h"
#include "foundation/string_utils.h"
#include "platform/code_signature.h"
#include "platform/local_socket.h"
#include "testsupport/build_signing.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "tools/lumera-helper/bundle_copy.h"
#include "tools/lumera-helper/helper_server.h"
#include "workflow/helper_tool_communicator.h"

namespace helper_test {

using namespace std::chrono_literals;

// The application log hook's lines (the client logs through it), recorded under a lock.
class HookLines {
 public:
  HookLines() {
    Instance() = this;
    QUILUtils::SetApplicationLogHook(&Hook);
  }
  ~HookLines() {
    QUILUtils::SetApplicationLogHook(nullptr);
    Instance() = nullptr;
  }
  std::vector<std::string> Lines(int level) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& [lineLevel, text] : lines_) {
      if (lineLevel == level) out.push_back(text);
    }
    return out;
  }
  bool Has(int level, const std::string& text) const {
    for (const std::string& line : Lines(level)) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  static HookLines*& Instance() {
    static HookLines* instance = nullptr;
    return instance;
  }
  static int Hook(int level, const char*, const char*, const char*, const char*, const char* format, ...) {
    char buffer[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (HookLines* self = Instance()) {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->lines_.emplace_back(level, buffer);
    }
    return 0;
  }

  mutable std::mutex lock_;
  std::vector<std::pair<int, std::string>> lines_;
};

// The helper's server in this process: this test process is its authorised client.
class InProcessHelper {
 public:
  explicit InProcessHelper(uid_t clientUid = 0, pid_t clientPid = getpid(),
                           const lumera_helper::CopyLimits& limits = lumera_helper::CopyLimits()) {
    lumera_helper::HelperOptions options;
    options.clientPid = clientPid;
    options.clientUid = clientUid;
    options.copyLimits = limits;
    options.socketFolder = platform::HelperSocketFolder();
    options.version = "5.3.0.48";
    options.requestTimeout = 2000ms;
    server_ = std::make_unique<lumera_helper::HelperServer>(options);
    listening_ = server_->Listen();
    if (listening_) thread_ = std::thread([this] { server_->Serve(); });
  }
  ~InProcessHelper() { Stop(); }
  bool listening() const { return listening_; }
  // Ends the server and waits for it.
  void Stop() {
    if (!thread_.joinable()) return;
    server_->Stop();
    thread_.join();
  }
  // Waits until Serve returned by itself (the client ended); false after `limit`.
  bool WaitUntilEnded(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat status {};
      const std::string socket = platform::HelperSocketFolder() + "/" + kHelperToolServiceName;
      if (lstat(socket.c_str(), &status) != 0) {
        thread_.join();
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::unique_ptr<lumera_helper::HelperServer> server_;
  std::thread thread_;
  bool listening_ = false;
};

// A server at the helper's socket that answers each connection with `answer` (which may say nothing), counting
// connections, the most that were open at once, and when each came.
class ScriptedHelper {
 public:
  // Given the connection and the request read (nullopt when none could be read); writes what it wants.
  using Answer = std::function<void(int connection, const std::optional<std::string>& request)>;

  explicit ScriptedHelper(Answer answer) : answer_(std::move(answer)) {
    listener_ = platform::ListenInRootFolder(platform::HelperSocketFolder(), kHelperToolServiceName);
    if (listener_.valid()) thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedHelper() {
    stop_ = true;
    // Wakes the accept with a connection of our own.
    platform::ConnectToRootSocket(platform::HelperSocketFolder(), kHelperToolServiceName);
    if (thread_.joinable()) thread_.join();
    for (std::thread& worker : workers_) worker.join();
    platform::RemoveSocketName(platform::HelperSocketFolder(), kHelperToolServiceName);
  }
  bool listening() const { return listener_.valid(); }
  int connections() const { return connections_.load(); }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard<std::mutex> guard(lock_);
    return times_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

  // Answers that write raw bytes.
  static void WriteRaw(int connection, const std::string& bytes) {
    if (send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
      // The client went first; nothing to do.
    }
  }
  static std::string Header(uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
  }

 private:
  void Run() {
    for (;;) {
      platform::UniqueFd connection = platform::AcceptConnection(listener_.get());
      if (stop_) return;
      if (!connection.valid()) continue;
      ++connections_;
      {
        std::lock_guard<std::mutex> guard(lock_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      // Each connection on its own thread, so that overlapping clients would show.
      workers_.emplace_back([this, fd = std::make_shared<platform::UniqueFd>(std::move(connection))] {
        std::string request;
        const bool read = platform::ReadFrame(fd->get(), request, 2000ms) == platform::FrameStatus::kOk;
        if (read) {
          std::lock_guard<std::mutex> guard(lock_);
          requests_.push_back(request);
        }
        answer_(fd->get(), read ? std::optional<std::string>(request) : std::nullopt);
      });
    }
  }

  Answer answer_;
  platform::UniqueFd listener_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::string> requests_;
};

// An installer bundle for the helper to start: <folder>/<name>.app with the installer's Info.plist, `program` as
// its executable Contents/MacOS/Install, and Contents/Resources/record-path naming where that program records
// (outside the bundle: the copy that runs is removed when it ends).
struct InstallerBundle {
  std::string folder;      // what holds the bundle (the installer's media)
  std::string bundle;      // <folder>/<name>.app
  std::string executable;  // <bundle>/Contents/MacOS/Install
  std::string record;      // where its program records
};

inline InstallerBundle MakeInstallerBundle(const std::string& folder, const std::string& program,
                                           const std::string& name = "Install.app") {
  InstallerBundle made{folder, folder + "/" + name, folder + "/" + name + "/Contents/MacOS/Install",
                       folder + "/" + name + ".record"};
  std::filesystem::create_directories(made.bundle + "/Contents/MacOS");
  std::filesystem::create_directories(made.bundle + "/Contents/Resources");
  testsupport::WriteFile(made.bundle + "/Contents/Info.plist",
                         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                     "<key>CFBundleExecutable</key><string>Install</string>"
                                     "<key>CFBundleIdentifier</key><string>") +
                             lumera_helper::kInstallerBundleIdentifier + "</string></dict></plist>\n");
  std::filesystem::copy_file(program, made.executable, std::filesystem::copy_options::overwrite_existing);
  chmod(made.executable.c_str(), 0755);
  testsupport::WriteFile(made.bundle + "/Contents/Resources/record-path", made.record + "\n");
  return made;
}

// Signs the bundle's manifest with `identity` (the build's when none is given).
inline bool SignInstallerBundle(const InstallerBundle& bundle,
                                const platform::SigningIdentity& identity = testsupport::BuildSigningIdentity()) {
  std::string error;
  return platform::SignBundle(bundle.bundle, identity, error);
}

// The elevated copy's arguments as the installer sends them.
inline std::vector<std::string> ElevatedCopyArguments(const std::string& extra = "") {
  std::string pipe;
  StringUtils::GUIDString(pipe);
  std::vector<std::string> arguments = {"--pipename=" + pipe, "--locale=en_US"};
  if (!extra.empty()) arguments.push_back(extra);
  return arguments;
}

// The names in the helper's copies folder (each a copy in use, or left behind).
inline std::vector<std::string> Copies() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(lumera_helper::CopiesFolder(), ignored)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The sandbox of every helper test: root, the build's root trusted, log capture.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper's socket lies in a folder only root may change";
    ASSERT_TRUE(trust_.ok());
    // The client asks the system's version before it speaks to a helper.
    testsupport::WriteFile(sandbox_.Path("/etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }

  // The recording program placed at `path` (in the sandbox) with its signature; its records are "<path>.record".
  std::string PlaceRecorder(const std::string& name = "recorder") {
    const std::string path = sandbox_.Join(name);
    EXPECT_TRUE(testsupport::PlaceSignedFile(LAUNCH_RECORDER_PATH, path));
    return path;
  }
  static std::string Records(const std::string& program) { return testsupport::ReadFile(program + ".record"); }

  // A signed installer bundle in the sandbox's `folder`, its program the elevated copy's stand-in.
  InstallerBundle PlaceInstallerBundle(const std::string& folder = "media", const std::string& program = HELPER_TEST_COPY_PATH) {
    InstallerBundle bundle = MakeInstallerBundle(sandbox_.Join(folder), program);
    EXPECT_TRUE(SignInstallerBundle(bundle));
    return bundle;
  }

  // Waits (bounded) until `program`'s record holds `count` whole starts; the record.
  static std::string AwaitRecord(const std::string& record, size_t count = 1) {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      text = testsupport::ReadFile(record);
      size_t ends = 0;
      for (size_t at = text.find("end\n"); at != std::string::npos; at = text.find("end\n", at + 1)) ++ends;
      if (ends >= count) break;
      std::this_thread::sleep_for(1ms);
    }
    return text;
  }

  // The lines the helper logged (library route) at WARN.
  std::vector<std::string> HelperWarnings() {
    std::vector<std::string> out;
    for (const auto& line : sandbox_.log().lines()) {
      if (line.level == quil::QUIL_LOG_WARN && line.className == "LMHelperTool") out.push_back(line.text);
    }
    return out;
  }

  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().CaptureLog()};
  testsupport::ScopedBuildSigningTrust trust_;
  HookLines hook_;
};

// Timings for the client: short blessing gaps, and a reply limit that a helper checking signatures on a busy machine
// keeps (the tests of the limit itself shorten it further).
inline WorkflowTimings ShortTimings() {
  WorkflowTimings timings;
  timings.helperToolReplyTimeout = 10000ms;
  timings.helperToolBlessRetryInterval = 20ms;
  return timings;
}

}  // namespace helper_test
