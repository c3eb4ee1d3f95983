// The profile store: every profile in memory, in order, by name, with the
// defaults of a "DEFAULT" section; the only reader and writer of the profile
// file. One lock serializes each operation; every result is a copy.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Ordered key/text pairs, as a profile, the defaults and items() hold them.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Base of every failure of the store: a missing profile or key, a refused
// name or value, a profile file that cannot be read, parsed or written.
class ProfileStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProfileStore;

// `conf`: the record access for one profile name. It holds no values; every
// read goes to the store at that moment. Copyable; usable for the life of the
// process, whatever happens to the profile or to the window.
class ProfileAccess {
 public:
  // The key's current text; throws ProfileStoreError when the profile or the key is missing.
  std::string operator[](const std::string& key) const;
  // The key's current text, or nullopt when the profile or the key is missing.
  // Also throws for a value that cannot be read (a broken "%" reference).
  std::optional<std::string> get(const std::string& key) const;
  // The key's current text, or `fallback` unchanged.
  std::string get(const std::string& key, const std::string& fallback) const;
  const std::string& name() const { return name_; }

 private:
  friend class ProfileStore;
  struct State;
  ProfileAccess(std::shared_ptr<State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  std::shared_ptr<State> state_;
  std::string name_;
};

class ProfileStore {
 public:
  ProfileStore();
  ~ProfileStore();
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  std::vector<std::string> sections() const;
  bool has_section(const std::string& name) const;
  // Refuses an empty name, "DEFAULT", a name already taken, and a name that
  // the profile file could not keep (profile_name_unkeepable).
  void add_section(const std::string& name);
  bool remove_section(const std::string& name);
  // Sets one key of an existing profile to `value` taken literally: every read
  // gives it back unchanged, whatever "%" it holds (the file holds each "%"
  // doubled, the form in which "%" stands for itself). Refuses a value that
  // the profile file could not keep (profile_value_unkeepable).
  void set(const std::string& name, const std::string& key, const std::string& value);
  std::string get(const std::string& name, const std::string& key, const std::string& fallback) const;
  KeyValues items(const std::string& name) const;
  // Indexing with a name: the record access; throws when no profile of that name exists.
  ProfileAccess operator[](const std::string& name) const;

  // Fills the store from a profile file (code page text). Throws
  // ProfileFileError on a decoding or parse failure.
  void read(const std::filesystem::path& file);
  // Fills the store from the bytes of a profile file (code page text);
  // `file` only names it in failure reports. The store is replaced as a whole,
  // and stays as it was when this throws ProfileFileError.
  void read_text(std::string_view file_bytes, const std::filesystem::path& file);
  // Writes the whole store in the file's form (UTF-8 text, p_pass protected).
  void write(std::ostream& out) const;

 private:
  std::shared_ptr<ProfileAccess::State> state_;
};

// Why the profile file could not keep `name`: its header line would not read
// back as one header of that same name, or the file's code page cannot hold
// it (code_page_unholdable), in that order. The reason is worded to follow
// "the profile name" ("holds a line break"); nullopt when the file keeps the
// name. Empty and reserved names are refused by add_section on their own.
std::optional<std::string> profile_name_unkeepable(std::string_view name);

// Why the profile file could not keep `value` of `key` as set() gives it:
// written and read back, it would come out as another text. White space lost
// at the value's two ends does not count: the leading white space of its first
// line, and trailing white space, line breaks among it. The reason is worded
// to follow the value's name ("holds a carriage return, ..."); nullopt when
// the value reads back. After these line rules, the whole value, white space
// at its ends included, must be held by the file's code page
// (code_page_unholdable). A value that a read of the file gave always reads
// back (unless "%(key)s" references put together a text that does not). p_pass
// is written in its protected form, on one line, and always reads back.
std::optional<std::string> profile_value_unkeepable(std::string_view key, std::string_view value);

// Why the profile file's code page (platform::ansi_code_page_name) could not
// hold `text`, naming its first character that the code page cannot hold, or
// a byte that is not part of well-formed UTF-8, whichever comes first:
// "holds the character п (U+043F), which code page windows-1252 cannot hold".
// nullopt when the code page holds the whole text.
std::optional<std::string> code_page_unholdable(std::string_view text);

// A profile file that cannot be decoded or parsed; what() names the file and
// the line number(s), and problems() lists the bad lines in line order.
class ProfileFileError : public ProfileStoreError {
 public:
  struct Problem {
    std::size_t line;
    std::string what;  // a short phrase, such as "text before the first section header"
  };
  ProfileFileError(const std::string& message, std::string file, std::vector<Problem> problems)
      : ProfileStoreError(message), file_(std::move(file)), problems_(std::move(problems)) {}
  // The file as the failure names it.
  const std::string& file() const { return file_; }
  const std::vector<Problem>& problems() const { return problems_; }

 private:
  std::string file_;
  std::vector<Problem> problems_;
};
