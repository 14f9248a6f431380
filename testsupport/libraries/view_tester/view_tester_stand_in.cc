// Stand-in of the optional view-testing library "HTMLViewTester" for tests: its three entry points record each
// call, one line each, in "HTMLViewTester.record" beside the library (the folder it was installed in, found
// through the name of the sealed copy the verified loader maps, "/memfd:<path>", or the module's own path):
//   "initialize <argc> <argv joined by blanks>", "register <name> <view|null>", "finalize"
// Built with VIEW_TESTER_WITHOUT_INITIALIZE it lacks "initializeTester".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#define VIEW_TESTER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kRecordFile[] = "HTMLViewTester.record";
constexpr char kMemfdPrefix[] = "/memfd:";
constexpr char kDeletedSuffix[] = " (deleted)";

// The folder the library was installed in ("" when unknown).
std::string InstalledFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InstalledFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string link(target, static_cast<size_t>(length));
    if (link.rfind(kMemfdPrefix, 0) == 0) {
      link = link.substr(sizeof kMemfdPrefix - 1);
      const size_t suffix = link.rfind(kDeletedSuffix);
      if (suffix != std::string::npos && suffix + sizeof kDeletedSuffix - 1 == link.size()) link.resize(suffix);
      path = link;
    }
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

void Record(const std::string& line) {
  const std::string path = InstalledFolder() + "/" + kRecordFile;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  const ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

}  // namespace

#ifndef VIEW_TESTER_WITHOUT_INITIALIZE
VIEW_TESTER_EXPORT void initializeTester(int argc, char** argv) {
  std::string line = "initialize " + std::to_string(argc);
  for (int i = 0; i < argc && argv != nullptr; ++i) line += std::string(" ") + (argv[i] != nullptr ? argv[i] : "");
  Record(line);
}
#endif

VIEW_TESTER_EXPORT void registerHTMLView(const char* name, void* view) {
  Record(std::string("register ") + (name != nullptr ? name : "") + (view != nullptr ? " view" : " null"));
}

VIEW_TESTER_EXPORT void finalizeTester() { Record("finalize"); }
