// harn-runner: drives a product installer library as the installer's install thread does, for tests that run the
// library in a process of their own (a private root, a kill mid-download):
//
//   harn-runner LIBRARY PACKAGE_DATA_FILE [INSTALL_MODE]
//
// It loads LIBRARY directly, calls harn_startWorkflow with the text of PACKAGE_DATA_FILE as the package data and
// answers every report: 0 to progress, 4 to an error (so the run ends with the error's code). Each report is one
// line on standard output, flushed at once: "report type=<t> progress=<p> code=<c> recoverable=<0|1>", then
// "result <n>". Exit: the result (1-255 as it is, larger 1); 100 when the library or its entry point is missing
// or the file cannot be read (the reason on standard error).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/libraries/harn/harn_layout.h"

namespace {

using harn_stand_in::ProgressRecord;
using harn_stand_in::WorkflowInput;

using StartWorkflow = int (*)(const WorkflowInput*, void**);

constexpr int kSetUpFailure = 100;
constexpr int32_t kCarryOn = 0;
constexpr int32_t kCancel = 4;
constexpr uint32_t kError = 4;

int32_t OnProgress(ProgressRecord* record) {
  if (record == nullptr) return -1;
  std::printf("report type=%u progress=%.1f code=%u recoverable=%d\n", record->type, record->progress,
              record->errorCode, record->recoverable != 0 ? 1 : 0);
  std::fflush(stdout);
  return record->type == kError && record->errorCode != 0 ? kCancel : kCarryOn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: harn-runner LIBRARY PACKAGE_DATA_FILE [INSTALL_MODE]\n");
    return kSetUpFailure;
  }
  std::ifstream file(argv[2], std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "harn-runner: cannot read %s\n", argv[2]);
    return kSetUpFailure;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "harn-runner: %s\n", dlerror());
    return kSetUpFailure;
  }
  auto start = reinterpret_cast<StartWorkflow>(dlsym(library, "harn_startWorkflow"));
  if (start == nullptr) {
    std::fprintf(stderr, "harn-runner: no harn_startWorkflow in %s\n", argv[1]);
    return kSetUpFailure;
  }
  const std::string packageData = text.str();
  WorkflowInput input{argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0U, &OnProgress,
                      packageData.c_str(), "", ""};
  void* out = nullptr;
  const int result = start(&input, &out);
  std::printf("result %d\n", result);
  std::fflush(stdout);
  dlclose(library);
  return result >= 0 && result <= 255 ? result : 1;
}
