// Loading and saving "multi_config.ini". A save forms and encodes the whole
// text before touching the file, then replaces the file in one step. A file
// that existed at start-up but could not be read is never replaced, so the
// profiles it holds are not lost to an empty store.
#include "profiles/profile_file.h"

#include <optional>
#include <sstream>
#include <string>

#include "profiles/profile_store.h"
#include "profiles/file_bytes.h"
#include "platform/codepage.h"
#include "platform/file_replace.h"

namespace {

std::string display_name(const std::filesystem::path& file) {
  const std::u8string name = file.u8string();
  return "\"" + std::string(name.begin(), name.end()) + "\"";
}

// The code page form of the whole text, or a failure naming the line, its
// section and the character that the code page cannot hold.
std::string encode(const std::string& text, const std::filesystem::path& file) {
  if (std::optional<std::string> bytes = platform::utf8_to_ansi(text)) return std::move(*bytes);
  std::string section;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    ++number;
    if (line.starts_with('[')) section = std::string(line.substr(1, line.rfind(']') - 1));
    if (std::optional<std::string> why = code_page_unholdable(line)) {
      throw ProfileStoreError("Cannot save profile file " + display_name(file) + ": line " +
                              std::to_string(number) + " (section \"" + section + "\") " + *why);
    }
    start = end + 2;
  }
  throw ProfileStoreError("Cannot save profile file " + display_name(file) + ": the text cannot be encoded");
}

}  // namespace

void ProfileFile::load(ProfileStore& store) {
  const FileBytes file = read_file_bytes(path_);
  unreadable_at_load_ = file.state == FileBytes::State::unreadable;
  if (file.state == FileBytes::State::read) store.read_text(file.bytes, path_);
}

void ProfileFile::save(const ProfileStore& store) {
  if (unreadable_at_load_) {
    throw ProfileStoreError("Cannot save profile file " + display_name(path_) +
                            ": it existed at start-up but could not be read, so it is not replaced"
                            " (that would lose the profiles it holds); make it readable and restart");
  }
  std::ostringstream text;
  store.write(text);
  const std::string bytes = encode(text.str(), path_);
  try {
    platform::replace_file_contents(path_, bytes);
  } catch (const platform::FileReplaceError& e) {
    throw ProfileStoreError(std::string("Cannot save profile file: ") + e.what());
  }
}
