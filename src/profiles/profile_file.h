// Loading and saving the profile file "multi_config.ini" for the main window's
// load_config and save_to_disk.
#pragma once

#include <filesystem>

class ProfileStore;

class ProfileFile {
 public:
  // `path` is resolved against the working directory each time the file is opened.
  explicit ProfileFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Fills `store` at start-up. No file, or one that cannot be opened: the store
  // stays empty. Throws ProfileFileError when the file cannot be decoded or parsed.
  void load(ProfileStore& store);

  // Rewrites the whole file from `store`, replacing it in one step so a failed
  // save never leaves a partial file. Throws ProfileStoreError on failure,
  // including when the file existed at load but could not be opened then (so
  // that its unread content is not replaced).
  void save(const ProfileStore& store);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool unreadable_at_load_ = false;
};
