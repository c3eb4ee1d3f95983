// POSIX: dlopen/dlsym.
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace platform {

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(reason != nullptr ? reason : "cannot load " + path.string());
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(other.handle_), keep_(other.keep_) {
  other.handle_ = nullptr;
  other.keep_ = false;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    unload();
    handle_ = other.handle_;
    keep_ = other.keep_;
    other.handle_ = nullptr;
    other.keep_ = false;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { unload(); }

void DynamicLibrary::unload() noexcept {
  if (handle_ != nullptr && !keep_) dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace platform
