// Loading a shared library by absolute path and looking up its functions by name.
#pragma once

#include <filesystem>
#include <utility>

namespace platform {

// Owns one loaded library; unloads it when destroyed unless told to keep it.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads the library at `path` (absolute). Throws std::runtime_error with the
  // loader's description when it cannot be loaded.
  static DynamicLibrary load(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), keep_(std::exchange(other.keep_, false)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
      unload();
      handle_ = std::exchange(other.handle_, nullptr);
      keep_ = std::exchange(other.keep_, false);
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { unload(); }

  explicit operator bool() const { return handle_ != nullptr; }
  // The address of the exported function `name`, or nullptr when there is none.
  void* symbol(const char* name) const;
  // From now on the library stays loaded for the life of the process, even
  // after this object is destroyed or reassigned.
  void keep_loaded() { keep_ = true; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void unload() noexcept;

  void* handle_ = nullptr;
  bool keep_ = false;
};

}  // namespace platform
