#include "foundation/native_library.h"

#include <dlfcn.h>

#include "foundation/log_route.h"

namespace QUILUtils {
namespace {

constexpr char kTag[] = "NativeLibrary";

}  // namespace

NativeLibrary::~NativeLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool NativeLibrary::loadLibraryWithPath(const std::string& path) {
  if (handle_ != nullptr) return true;
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Unable to load library at path: %s. Error: %s", path.c_str(),
               reason ? reason : "");
    return false;
  }
  return true;
}

void* NativeLibrary::getMethodHandle(const char* symbol) const {
  if (handle_ == nullptr || symbol == nullptr) return nullptr;
  return dlsym(handle_, symbol);
}

bool NativeLibrary::unloadLibrary() {
  if (handle_ == nullptr) return false;
  if (dlclose(handle_) != 0) return false;
  handle_ = nullptr;
  return true;
}

}  // namespace QUILUtils
