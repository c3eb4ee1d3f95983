// POSIX: dlopen/dlsym.
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace platform {

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  // RTLD_NOW resolves every reference at load, so a missing one fails here rather than at first
  // call; RTLD_LOCAL keeps its symbols from serving later loads.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(reason != nullptr ? reason : "cannot load " + path.string());
  }
  return DynamicLibrary(handle);
}

void DynamicLibrary::unload() noexcept {
  // Clearing the handle even when kept makes symbol() return nullptr afterwards.
  if (handle_ != nullptr && !keep_) dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace platform
