// Replacing a file's whole content in one step: the new content goes to a
// temporary file beside it, which then takes the file's place, so a failed or
// interrupted write never leaves a partial file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace platform {

class FileReplaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes `bytes` the content of `target`, creating it when missing. Throws
// FileReplaceError, leaving `target` as it was, when the file is read-only,
// cannot be opened for writing (no access, locked, a directory) or the new
// content cannot be written and put in place. A file another program holds
// open is waited for a moment. Should the system stop half way, with the old
// file already gone from its name (Windows), the content that could not be put
// back stays in the file beside it that the message names. A backup of the old
// content (Windows) that another program keeps open past that moment is left
// beside the file and named on standard error; the save has still succeeded.
void replace_file_contents(const std::filesystem::path& target, std::string_view bytes);

}  // namespace platform
