// One dynamically loaded library (an ELF shared object loaded by path) and lookups of its symbols.
//
// Thread rules: not guarded; one owner loads, looks up and unloads. Ownership: the object owns the library handle
// and closes it in its destructor.
#pragma once

#include <string>

namespace QUILUtils {

class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Loads with immediate binding of all symbols. True also when a library is already loaded (the path is then
  // ignored).
  bool loadLibraryWithPath(const std::string& path);
  // The symbol's address; null when nothing is loaded or the symbol is missing.
  void* getMethodHandle(const char* symbol) const;
  bool isLoaded() const { return handle_ != nullptr; }
  // True when a loaded library was closed (the handle is then cleared).
  bool unloadLibrary();

 private:
  void* handle_ = nullptr;
};

}  // namespace QUILUtils
