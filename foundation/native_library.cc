/*
 * Maps one shared object and keeps its loader handle, either straight from a path or from a sealed
 * copy whose signature was checked. Both loaders return early while a handle is held, so loading
 * another library needs a successful unloadLibrary first. A verified load goes from copy to
 * certificate check to dlopen, and the copy's descriptor is kept only when all of them succeed.
 */
#include "foundation/native_library.h"

#include <dlfcn.h>

#include "foundation/crypt_utils.h"
#include "foundation/log_route.h"
#include "foundation/shared_constants.h"
#include "platform/sealed_copy.h"

namespace QUILUtils {
namespace {

constexpr char kTag[] = "NativeLibrary";

// Puts kKeyValueSeparator between the names, not after the last; an empty list gives an empty
// string.
std::string JoinedAuthorities(const std::vector<std::string>& authorities) {
  std::string chain;
  for (const std::string& name : authorities) {
    if (!chain.empty()) chain += kKeyValueSeparator;
    chain += name;
  }
  return chain;
}

}  // namespace

NativeLibrary::~NativeLibrary() { unloadLibrary(); }

bool NativeLibrary::loadLibraryWithPath(const std::string& path) {
  if (handle_ != nullptr) return true;
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    // Reading dlerror also clears it, so the text is fetched once and kept; it may be null.
    const char* reason = dlerror();
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Unable to load library at path: %s. Error: %s", path.c_str(),
               reason ? reason : "");
    return false;
  }
  return true;
}

VerifiedLoadResult NativeLibrary::loadVerifiedLibraryWithPath(const std::string& path, std::string& reason) {
  reason.clear();
  if (handle_ != nullptr) return VerifiedLoadResult::kLoaded;
  platform::SealedCopy copy = platform::MakeVerifiedSealedCopy(path);
  if (!copy.ok()) {
    reason = copy.reason;
    // Only a missing file is told apart; all other copy or signature failures become kNotVerified.
    return copy.signature.status == platform::CodeSignatureStatus::kNotFound ? VerifiedLoadResult::kNotFound
                                                                             : VerifiedLoadResult::kNotVerified;
  }
  const std::string chain = JoinedAuthorities(copy.signature.authorities);
  if (!CryptUtils::VerifyMorvaChainCertificate(chain)) {
    reason = "signed by " + (copy.signature.authorities.empty() ? std::string("nobody")
                                                                 : copy.signature.authorities.front()) +
             ", not by the maker";
    return VerifiedLoadResult::kNotMakersSignature;
  }
  const std::string mapped = platform::OwnDescriptorPath(copy.fd.get());
  handle_ = dlopen(mapped.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    const char* error = dlerror();
    reason = error != nullptr ? error : "the loader refused the library";
    return VerifiedLoadResult::kLoadFailed;
  }
  // Reached only after dlopen succeeded; on the earlier returns the local copy still owns the
  // descriptor.
  sealedCopy_ = std::move(copy.fd);
  return VerifiedLoadResult::kLoaded;
}

void* NativeLibrary::getMethodHandle(const char* symbol) const {
  if (handle_ == nullptr || symbol == nullptr) return nullptr;
  return dlsym(handle_, symbol);
}

bool NativeLibrary::unloadLibrary() {
  if (handle_ == nullptr) return false;
  // On failure the handle and the sealed copy stay as they were, so isLoaded remains true.
  if (dlclose(handle_) != 0) return false;
  handle_ = nullptr;
  if (sealedCopy_.valid()) {
    // The loader knows a verified library by its descriptor path. While it stays mapped (another reference, or a
    // library that cannot be unloaded) that descriptor number must never name another file, so it stays open.
    const std::string mapped = platform::OwnDescriptorPath(sealedCopy_.get());
    // RTLD_NOLOAD maps nothing and returns a handle only if the library is still mapped. That
    // handle counts as one more reference, which the dlclose below gives back.
    if (void* still = dlopen(mapped.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      sealedCopy_.release();
    } else {
      sealedCopy_.reset();
    }
  }
  return true;
}

}  // namespace QUILUtils
