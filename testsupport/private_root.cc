#include "testsupport/private_root.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/atomic_file_writer.h"
#include "platform/descriptor_walk.h"
#include "platform/user_database.h"
#include "platform/user_handover.h"
#include "testsupport/test_files.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kSystemFolders[] = {"/tmp",
                                          "/run",
                                          "/opt",
                                          "/var/lib",
                                          "/media",
                                          "/etc/xdg/autostart",
                                          "/usr/local/libexec",
                                          "/usr/share/polkit-1/actions"};
constexpr char kXAuthorityCopy[] = "/tmp/.private-root-Xauthority";

bool IsBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The places made in a folder's copy for the real entries bound there: no permissions (what the test places in the
// copy never looks so), so that a later program of the same test binds the real entries there again.
constexpr mode_t kEntryPlaceholderMode = 0;

bool IsEntryPlaceholder(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || (status.st_mode & 07777) != kEntryPlaceholderMode) return false;
  if (S_ISREG(status.st_mode)) return status.st_size == 0;
  std::error_code error;
  return S_ISDIR(status.st_mode) && std::filesystem::is_empty(path, error) && !error;
}

// The X display's socket folder, which clients in a network namespace of their own reach the display through.
constexpr char kXSocketFolder[] = "/tmp/.X11-unix";

// The project's source and build folders and the X socket folder (real paths, none below another), which programs
// meet where they are.
std::vector<std::string> KeptFolders() {
  std::vector<std::string> kept;
  for (const std::string folder : {PRIVATE_ROOT_SOURCE_DIR, PRIVATE_ROOT_BUILD_DIR, kXSocketFolder}) {
    std::error_code error;
    const std::string real = std::filesystem::canonical(folder, error).string();
    if (error || real.empty()) continue;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const std::string& k) { return IsBelow(k, real); }),
               kept.end());
    if (std::none_of(kept.begin(), kept.end(), [&](const std::string& k) { return IsBelow(real, k); })) {
      kept.push_back(real);
    }
  }
  return kept;
}

std::string ReadAll(int fd) {
  std::string text;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

int OpenOutputFile(const std::string& root, const char* name) {
  std::string pattern = root + "/" + name + "-XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

// In the child, after fork: only system calls from here on. Reports errno through `report` and ends on failure.
// A held child reports kHeld and waits for one byte on `release` before it starts the program.
constexpr int kHeld = -1;

[[noreturn]] void BecomeProgram(const std::vector<std::pair<const char*, const char*>>& binds,
                                const std::optional<std::pair<uid_t, gid_t>>& user, bool ownSession, int outFd,
                                int errFd, int report, int release, char* const* argv, char* const* envp) {
  auto fail = [report](int step) {  // ends the child
    int values[2] = {step, errno};
    ssize_t n = write(report, values, sizeof values);
    (void)n;
    _exit(127);
  };
  // A session of its own is a process group of its own too.
  if (ownSession) {
    if (setsid() < 0) fail(7);
  } else {
    setpgid(0, 0);
  }
  if (unshare(CLONE_NEWNS) != 0) fail(1);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
  for (const auto& [source, target] : binds) {
    if (mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(3);
  }
  if (user && (setgroups(0, nullptr) != 0 || setresgid(user->second, user->second, user->second) != 0 ||
               setresuid(user->first, user->first, user->first) != 0)) {
    fail(6);
  }
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) fail(4);
  if (release >= 0) {
    int held[2] = {kHeld, 0};
    char go = 0;
    ssize_t n = write(report, held, sizeof held);
    (void)n;
    while ((n = read(release, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) _exit(127);  // the test went without releasing it
  }
  execve(argv[0], argv, envp);
  fail(5);
  _exit(127);
}

}  // namespace

std::string PrivateRootHome() {
  std::optional<platform::ConsoleUser> user = platform::LookUpUserById(geteuid());
  return user ? user->home : "";
}

std::vector<std::string> PrivateRootFolders() {
  std::vector<std::string> folders(std::begin(kSystemFolders), std::end(kSystemFolders));
  const std::string home = PrivateRootHome();
  if (!home.empty() && home != "/") folders.push_back(home);
  return folders;
}

std::string PrivateRootSkipReason(const std::vector<std::string>& builtFiles) {
  if (geteuid() != 0) return "needs root: the program runs in a private mount namespace over the test's folder";
  const std::vector<std::string> kept = KeptFolders();
  for (const std::string& file : builtFiles) {
    std::error_code error;
    const std::string real = std::filesystem::weakly_canonical(file, error).string();
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return IsBelow(real, k); })) continue;
    for (const std::string& folder : PrivateRootFolders()) {
      if (IsBelow(real, folder)) return "the built file " + file + " lies below " + folder + ", which the test replaces";
    }
  }
  return "";
}

PrivateRootProgram::PrivateRootProgram(std::string root, std::vector<std::string> argv)
    : PrivateRootProgram(std::move(root), std::move(argv), Options()) {}

PrivateRootProgram::PrivateRootProgram(std::string root, std::vector<std::string> argv, Options options)
    : root_(std::move(root)), options_(std::move(options)) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  // The folders the program meets. A folder this machine lacks is made in a copy of its nearest folder that
  // exists (which gets the real entries bound or linked in), so that nothing is made on the machine. A folder that
  // holds the root (such as /tmp) is replaced last, while the sources below it can still be reached.
  std::vector<std::pair<std::string, std::string>> entryBinds;  // real entries into the copies, bound first
  std::vector<std::string> targets;
  std::vector<std::string> holdingTheRoot;
  auto isDirectory = [](const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  };
  std::vector<std::string> replaced = PrivateRootFolders();
  replaced.insert(replaced.end(), options_.folders.begin(), options_.folders.end());
  for (const std::string& wanted : replaced) {
    std::string target = wanted;
    while (!isDirectory(target)) target = std::filesystem::path(target).parent_path().string();
    if (target == "/") continue;
    if (target != wanted) {
      std::error_code ignored;
      std::filesystem::create_directories(root_ + wanted, ignored);
      for (const auto& entry : std::filesystem::directory_iterator(target, ignored)) {
        const std::string name = entry.path().filename().string();
        const std::string copy = root_ + target + "/" + name;
        // What stands there already is the test's, unless it is an earlier program's place for the real entry.
        const bool placeholder = IsEntryPlaceholder(copy);
        if (!placeholder && std::filesystem::exists(std::filesystem::symlink_status(copy, ignored))) continue;
        if (entry.is_symlink(ignored)) {
          std::filesystem::create_symlink(std::filesystem::read_symlink(entry.path(), ignored), copy, ignored);
        } else if (entry.is_directory(ignored)) {
          if (!placeholder) mkdir(copy.c_str(), kEntryPlaceholderMode);
          entryBinds.emplace_back(entry.path().string(), copy);
        } else {
          if (!placeholder) close(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kEntryPlaceholderMode));
          entryBinds.emplace_back(entry.path().string(), copy);
        }
      }
    }
    if (std::find(targets.begin(), targets.end(), target) != targets.end() ||
        std::find(holdingTheRoot.begin(), holdingTheRoot.end(), target) != holdingTheRoot.end()) {
      continue;
    }
    (IsBelow(root_, target) ? holdingTheRoot : targets).push_back(target);
  }
  targets.insert(targets.end(), holdingTheRoot.begin(), holdingTheRoot.end());
  std::vector<std::string> sources;
  for (const std::string& target : targets) {
    std::error_code ignored;
    std::filesystem::create_directories(root_ + target, ignored);
    sources.push_back(root_ + target);
  }
  // The kept folders below a replaced one are bound at their own paths inside its replacement.
  std::vector<std::pair<std::string, std::string>> keptBinds;
  for (const std::string& folder : KeptFolders()) {
    if (IsBelow(folder, root_) || IsBelow(root_, folder)) continue;
    if (std::none_of(targets.begin(), targets.end(), [&](const std::string& t) { return IsBelow(folder, t); })) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::create_directories(root_ + folder, ignored);
    keptBinds.emplace_back(folder, root_ + folder);
  }
  std::vector<std::pair<const char*, const char*>> binds;
  // Files first: their sources may lie below a folder that is replaced next.
  for (const auto& [target, source] : options_.files) binds.emplace_back(source.c_str(), target.c_str());
  for (const auto& [source, copy] : entryBinds) binds.emplace_back(source.c_str(), copy.c_str());
  for (const auto& [source, copy] : keptBinds) binds.emplace_back(source.c_str(), copy.c_str());
  for (size_t i = 0; i < targets.size(); ++i) binds.emplace_back(sources[i].c_str(), targets[i].c_str());

  // The environment, with an X authority file the program can still reach.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  if (const auto found = variables.find("XAUTHORITY"); found != variables.end()) {
    // The root's /tmp is open to the programs' users: the copy is a fresh file put in place through the folder
    // (never written through what stands at the name), then handed to the program's user, who reads it as such.
    std::string name;
    const platform::UniqueFd folder = platform::OpenParentFolder(root_ + kXAuthorityCopy, name);
    std::optional<platform::ConsoleUser> reader;
    if (options_.user) reader = platform::ConsoleUser{"", options_.user->first, options_.user->second, ""};
    if (!folder.valid() ||
        !platform::WriteFileAtomicallyAt(folder.get(), name, ReadFile(found->second), 0600) ||
        !platform::HandOverToUserAt(folder.get(), name, platform::HandOverKind::kFile, 0600, reader)) {
      error_ = std::string("cannot give the X authority file to the program: ") + std::strerror(errno);
    }
    found->second = kXAuthorityCopy;
  }
  for (const auto& [name, value] : options_.environment) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  outFd_ = OpenOutputFile(root_, "program-out");
  errFd_ = OpenOutputFile(root_, "program-err");
  int report[2] = {-1, -1};
  int release[2] = {-1, -1};
  if (error_.empty() && (outFd_ < 0 || errFd_ < 0 || pipe2(report, O_CLOEXEC) != 0 ||
                         (options_.held && pipe2(release, O_CLOEXEC) != 0))) {
    error_ = std::string("cannot prepare the program's output: ") + std::strerror(errno);
  }
  if (error_.empty()) {
    pid_ = fork();
    if (pid_ == 0) {
      if (release[1] >= 0) close(release[1]);
      BecomeProgram(binds, options_.user, options_.ownSession, outFd_, errFd_, report[1], release[0], args.data(),
                    envp.data());
    }
    close(report[1]);
    if (release[0] >= 0) close(release[0]);
    releaseFd_ = release[1];
    if (pid_ < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
    } else {
      pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      ReadStartReport(report[0]);
    }
    if (releaseFd_ >= 0 && error_.empty()) {
      reportFd_ = report[0];
      return;
    }
    close(report[0]);
  }
}

void PrivateRootProgram::ReadStartReport(int report) {
  int values[2] = {0, 0};
  if (read(report, values, sizeof values) != static_cast<ssize_t>(sizeof values) || values[0] == kHeld) return;
  static const char* const kSteps[] = {"",     "unshare",     "private mounts", "bind mount", "standard files",
                                       "exec", "user switch", "new session"};
  constexpr int kStepCount = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
  const int step = values[0] > 0 && values[0] < kStepCount ? values[0] : 0;
  error_ = std::string(kSteps[step]) + ": " + std::strerror(values[1]);
}

bool PrivateRootProgram::Release() {
  if (releaseFd_ < 0) return started();
  const char go = 1;
  const bool sent = write(releaseFd_, &go, 1) == 1;
  close(releaseFd_);
  releaseFd_ = -1;
  if (reportFd_ >= 0) {
    ReadStartReport(reportFd_);
    close(reportFd_);
    reportFd_ = -1;
  }
  if (!sent && error_.empty()) error_ = std::string("release: ") + std::strerror(errno);
  return started();
}

std::string PrivateRootProgram::OutputSoFar() const {
  std::string text;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; outFd_ >= 0 && (n = pread(outFd_, buffer, sizeof buffer, at)) > 0; at += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool PrivateRootProgram::Ended() const {
  if (pid_ <= 0 || waited_) return true;
  siginfo_t info{};
  return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

PrivateRootProgram::~PrivateRootProgram() {
  if (pid_ > 0 && !waited_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (releaseFd_ >= 0) close(releaseFd_);
  if (reportFd_ >= 0) close(reportFd_);
  if (pidfd_ >= 0) close(pidfd_);
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

ProgramResult PrivateRootProgram::Wait() {
  ProgramResult result;
  result.error = error_;
  if (pid_ <= 0 || waited_) return result;
  waited_ = true;
  bool ended = true;
  if (pidfd_ >= 0) {
    pollfd entry{pidfd_, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, static_cast<int>(options_.limit.count()));
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
  }
  if (!ended) {
    kill(-pid_, SIGKILL);
    if (result.error.empty()) result.error = "killed after the time limit";
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) {
    result.exited = ended && WIFEXITED(status);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  result.out = ReadAll(outFd_);
  result.err = ReadAll(errFd_);
  return result;
}

ProgramResult RunInPrivateRoot(const std::string& root, const std::vector<std::string>& argv,
                               PrivateRootProgram::Options options) {
  PrivateRootProgram program(root, argv, std::move(options));
  return program.Wait();
}

}  // namespace testsupport
