// The profile store: profiles and defaults in memory under one lock, the "%"
// substitution of every read, and the profile file's reader and writer.
#include "profiles/profile_store.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include "profiles/file_bytes.h"
#include "common/log.h"
#include "common/unicode_text.h"
#include "platform/codepage.h"
#include "platform/secret_protect.h"

namespace {

// The reserved section name; compared by exact case, so a section "default" is an ordinary
// profile.
constexpr std::string_view kDefaultSection = "DEFAULT";
// Keys are stored lowercased, so this one literal matches however the caller spelled the key.
constexpr std::string_view kPasswordKey = "p_pass";
// Depth 1 is the value being read, so a reference chain may go through at most nine further
// values.
constexpr int kMaxSubstitutionDepth = 10;

// One section of the store. A protected password that could not be turned
// back reads as an empty password; its protected text is kept here and written
// back unchanged until another password is set.
struct Section {
  // In insertion order, which is also the order write() puts them in the file.
  KeyValues values;
  std::optional<std::string> kept_password;
};

std::string display_name(const std::filesystem::path& file) {
  const std::u8string name = file.u8string();
  return std::string(name.begin(), name.end());
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Linear search by exact key; callers lowercase keys first, since the reader and set() store them
// lowercased.
const std::string* find_value(const KeyValues& values, const std::string& key) {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string* find_value(KeyValues& values, const std::string& key) {
  for (auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The stored form of a text given to set(): every "%" doubled, so that a read,
// which turns "%%" into "%", gives back exactly that text. Values read from a
// file are stored as the file holds them, references and all.
std::string escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

// Shared by the store and every ProfileAccess made from it; read_text refills this same object
// instead of replacing it, so existing accesses see the new content.
struct ProfileAccess::State {
  mutable std::mutex mutex;
  // A vector, not a map, so profiles keep file and creation order; lookup is linear by exact name.
  std::vector<std::pair<std::string, Section>> profiles;
  Section defaults;

  const Section* find(const std::string& name) const {
    for (const auto& [n, section] : profiles) {
      if (n == name) return &section;
    }
    return nullptr;
  }
  Section* find(const std::string& name) {
    // Safe because this overload only runs on a non-const State.
    return const_cast<Section*>(std::as_const(*this).find(name));
  }

  // A profile's own key wins over the default of the same key.
  const std::string* raw_value(const Section& section, const std::string& key) const {
    if (const std::string* v = find_value(section.values, key)) return v;
    return find_value(defaults.values, key);
  }

  // The text that a read gives: "%%" becomes "%", "%(key)s" the substituted
  // value of that key in the same profile or the defaults.
  std::string substitute(const std::string& profile, const Section& section,
                         const std::string& key, const std::string& value) const {
    std::string out;
    // The top-level call charges value.size() + 1 at once, so kSubstitutionBudget steps are left
    // for what the references add.
    std::size_t budget = kSubstitutionBudget + value.size() + 1;
    substitute_into(out, profile, section, key, value, 1, budget);
    return out;
  }

 private:
  // References that fan out can ask for exponential work within the depth
  // limit; a read that would exceed this many steps fails instead of hanging
  // the store's lock.
  static constexpr std::size_t kSubstitutionBudget = 1 << 20;

  void substitute_into(std::string& out, const std::string& profile, const Section& section,
                       const std::string& key, std::string_view rest, int depth,
                       std::size_t& budget) const {
    const auto fail = [&](const std::string& why) {
      throw ProfileStoreError("Cannot read key " + in_quotes(key) + " of profile " + in_quotes(profile) +
                              ": " + why);
    };
    // Each call pays for the text it scans plus one, so even empty nested values use up budget.
    if (budget < rest.size() + 1) fail("its \"%(...)s\" references expand too far");
    budget -= rest.size() + 1;
    if (depth > kMaxSubstitutionDepth) {
      fail("\"%(...)s\" references nest more than " + std::to_string(kMaxSubstitutionDepth) +
           " levels deep");
    }
    while (!rest.empty()) {
      const std::size_t p = rest.find('%');
      if (p == std::string_view::npos) {
        out += rest;
        return;
      }
      out += rest.substr(0, p);
      rest.remove_prefix(p);
      // "%%" is taken before any reference, so "%%(a)s" reads as the literal "%(a)s".
      if (rest.size() >= 2 && rest[1] == '%') {
        out += '%';
        rest.remove_prefix(2);
        continue;
      }
      // Example: for rest "%(host)s:80", close is 6, rest[7] is 's', the key is "host", and ":80"
      // is left to scan.
      const std::size_t close = rest.size() >= 2 && rest[1] == '(' ? rest.find(')', 2)
                                                                   : std::string_view::npos;
      // Rejects a lone "%", "%()" (close == 2), a reference cut off at ')', and one not followed
      // by 's'.
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
          rest[close + 1] != 's') {
        fail("a \"%\" that is neither \"%%\" nor a reference \"%(key)s\"");
      }
      // References are case-insensitive, matching how keys are stored.
      const std::string ref = unicode::to_lower(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      const std::string* v = raw_value(section, ref);
      if (!v) fail("it refers to the missing key " + in_quotes(ref));
      // Only a value holding "%" is expanded again, one level deeper; a plain value is copied
      // after paying for its size.
      if (v->find('%') != std::string::npos) {
        substitute_into(out, profile, section, key, *v, depth + 1, budget);
      } else {
        if (budget < v->size() + 1) fail("its \"%(...)s\" references expand too far");
        budget -= v->size() + 1;
        out += *v;
      }
    }
  }
};

// ---- ProfileAccess --------------------------------------------------------

std::optional<std::string> ProfileAccess::get(const std::string& key) const {
  // Lowercased before taking the lock; the lock is held through substitution, so the value cannot
  // change mid-read.
  const std::string k = unicode::to_lower(key);
  std::lock_guard lock(state_->mutex);
  const Section* section = state_->find(name_);
  // A missing profile and a missing key both give nullopt; a broken reference throws from
  // substitute instead.
  if (!section) return std::nullopt;
  const std::string* v = state_->raw_value(*section, k);
  if (!v) return std::nullopt;
  return state_->substitute(name_, *section, k, *v);
}

std::string ProfileAccess::operator[](const std::string& key) const {
  std::optional<std::string> v = get(key);
  if (!v) {
    throw ProfileStoreError("Profile " + in_quotes(name_) + " or its key " +
                            in_quotes(unicode::to_lower(key)) + " does not exist");
  }
  return std::move(*v);
}

std::string ProfileAccess::get(const std::string& key, const std::string& fallback) const {
  std::optional<std::string> v = get(key);
  // Only a missing profile or key gives the fallback; a value that cannot be read still throws.
  return v ? std::move(*v) : fallback;
}

// ---- ProfileStore: in-memory operations ------------------------------------

ProfileStore::ProfileStore() : state_(std::make_shared<ProfileAccess::State>()) {}
ProfileStore::~ProfileStore() = default;

std::vector<std::string> ProfileStore::sections() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  names.reserve(state_->profiles.size());
  // Names come out in the profiles' stored order.
  for (const auto& entry : state_->profiles) names.push_back(entry.first);
  return names;
}

bool ProfileStore::has_section(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->find(name) != nullptr;
}

void ProfileStore::add_section(const std::string& name) {
  // Name checks run before the lock; only the duplicate check needs the current profiles.
  if (name == kDefaultSection) {
    throw ProfileStoreError("The name \"DEFAULT\" is reserved for the defaults; it cannot name a profile");
  }
  if (name.empty()) throw ProfileStoreError("A profile name cannot be empty");
  if (std::optional<std::string> why = profile_name_unkeepable(name)) {
    throw ProfileStoreError("The profile name " + *why);
  }
  std::lock_guard lock(state_->mutex);
  if (state_->find(name)) throw ProfileStoreError("Profile " + in_quotes(name) + " already exists");
  // A new profile goes last, so it is written after every existing one.
  state_->profiles.emplace_back(name, Section{});
}

// Returns false when no such profile exists; ProfileAccess objects for the name then read nullopt.
bool ProfileStore::remove_section(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  auto& profiles = state_->profiles;
  const auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const auto& entry) { return entry.first == name; });
  if (it == profiles.end()) return false;
  profiles.erase(it);
  return true;
}

void ProfileStore::set(const std::string& name, const std::string& key, const std::string& value) {
  const std::string k = unicode::to_lower(key);
  if (k.empty()) throw ProfileStoreError("A key cannot be empty");
  // Checked on the text as given, before escaping, against the lowercased key; p_pass skips these
  // checks.
  if (std::optional<std::string> why = profile_value_unkeepable(k, value)) {
    throw ProfileStoreError("The value of key " + in_quotes(k) + " " + *why);
  }
  std::string stored = escaped(value);
  std::lock_guard lock(state_->mutex);
  Section* section = state_->find(name);
  if (!section) throw ProfileStoreError("Profile " + in_quotes(name) + " does not exist");
  if (std::string* existing = find_value(section->values, k)) {
    // A different password drops the kept protected text; setting the same stored text again, such
    // as empty on an unreadable password, keeps it so it is still written back.
    if (k == kPasswordKey && *existing != stored) section->kept_password.reset();
    *existing = std::move(stored);
  } else {
    section->values.emplace_back(k, std::move(stored));
  }
}

std::string ProfileStore::get(const std::string& name, const std::string& key,
                              const std::string& fallback) const {
  // No existence check: a missing profile simply gives `fallback`.
  return ProfileAccess(state_, name).get(key, fallback);
}

// Example: defaults [a, b] and profile [b, c] give a (default), b (own), c; defaults' keys come
// first in their order.
KeyValues ProfileStore::items(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const Section* section = state_->find(name);
  if (!section) throw ProfileStoreError("Profile " + in_quotes(name) + " does not exist");
  KeyValues raw;
  for (const auto& [k, v] : state_->defaults.values) {
    const std::string* own = find_value(section->values, k);
    raw.emplace_back(k, own ? *own : v);
  }
  for (const auto& [k, v] : section->values) {
    if (!find_value(state_->defaults.values, k)) raw.emplace_back(k, v);
  }
  // Each value is substituted against this profile, so references in a default resolve through the
  // profile's own keys first.
  for (auto& [k, v] : raw) v = state_->substitute(name, *section, k, v);
  return raw;
}

// Existence is checked only here; the returned access keeps working, and reads nullopt, if the
// profile is later removed.
ProfileAccess ProfileStore::operator[](const std::string& name) const {
  if (!has_section(name)) throw ProfileStoreError("Profile " + in_quotes(name) + " does not exist");
  return ProfileAccess(state_, name);
}

// ---- Reader ----------------------------------------------------------------

namespace {

// A byte offset; it stops at the first byte that is not valid UTF-8, treating it as non-space.
std::size_t leading_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto cp = unicode::next_code_point(text, next);
    if (!cp || !unicode::is_space(*cp)) break;
    pos = next;
  }
  return pos;
}

// Returns a byte offset; an invalid byte counts as non-space, so it is never stripped.
std::size_t trailing_space_start(std::string_view text) {
  // Walks forwards so multi-byte characters are never split.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto cp = unicode::next_code_point(text, next);
    if (!cp) {
      ++pos;
      end = pos;
      continue;
    }
    pos = next;
    if (!unicode::is_space(*cp)) end = pos;
  }
  return end;
}

std::string_view rstrip(std::string_view text) { return text.substr(0, trailing_space_start(text)); }

std::string_view strip(std::string_view text) {
  text.remove_prefix(leading_space(text));
  return rstrip(text);
}

// Counts characters, not bytes or columns: a tab and a space each count one.
std::size_t indentation(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const auto cp = unicode::next_code_point(line, pos);
    if (!cp || !unicode::is_space(*cp)) break;
    ++count;
  }
  return count;
}

// Each "\r", "\n" or "\r\n" ends a line; "a\r\nb\n" gives ["a", "b"], and "a\n\nb" gives ["a", "",
// "b"].
std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    lines.push_back(bytes.substr(start, i - start));
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

struct LineProblem {
  std::size_t line;
  std::string what;
  std::string detail = {};  // in the report only, in parentheses after `what`
};

// Collects every problem into one message; stable_sort keeps problems of one line in the order
// found.
[[noreturn]] void throw_file_error(const std::filesystem::path& file,
                                   std::vector<LineProblem> problems) {
  std::stable_sort(problems.begin(), problems.end(),
                   [](const LineProblem& a, const LineProblem& b) { return a.line < b.line; });
  std::string message = "Cannot read profile file " + in_quotes(display_name(file)) + ": ";
  std::vector<ProfileFileError::Problem> named;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) message += "; ";
    message += "line " + std::to_string(problems[i].line) + ": " + problems[i].what;
    if (!problems[i].detail.empty()) message += " (" + problems[i].detail + ")";
    // The detail goes only into what(); problems() keeps the short phrase.
    named.push_back({problems[i].line, std::move(problems[i].what)});
  }
  throw ProfileFileError(message, display_name(file), std::move(named));
}

struct ParsedSection {
  // Each value kept as its lines, joined only after the whole file has parsed.
  std::vector<std::pair<std::string, std::vector<std::string>>> values;
};

struct ParsedFile {
  ParsedSection defaults;
  std::vector<std::pair<std::string, ParsedSection>> profiles;
};

// Problems that leave the structure clear are gathered and reported together at the end; a
// duplicate section, text before any header or a duplicate key throws at once with what was
// gathered so far.
ParsedFile parse_lines(const std::vector<std::string>& lines, const std::filesystem::path& file) {
  ParsedFile parsed;
  std::vector<LineProblem> problems;
  ParsedSection* section = nullptr;
  // A profile's section is never opened twice, so one set serves the open profile.
  std::set<std::string> default_keys_seen;
  std::set<std::string> profile_keys_seen;
  std::set<std::string> profile_names;
  // Points to the set of whichever section is open; default_keys_seen is never cleared, so a key
  // repeated across two "DEFAULT" sections still counts twice.
  std::set<std::string>* keys_seen = nullptr;
  std::vector<std::string>* open_value = nullptr;
  std::size_t reference_indent = 0;

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    const std::string_view line = lines[i];
    const std::string_view text = strip(line);
    // Comment lines are skipped even inside a continued value, without ending it.
    if (!text.empty() && (text.front() == '#' || text.front() == ';')) continue;
    if (text.empty()) {
      // Blank lines inside a value are kept; join_values drops those at its end.
      if (open_value) open_value->emplace_back();
      continue;
    }
    const std::size_t indent = indentation(line);
    // A line counts as continuation only when indented deeper than the key line that opened the
    // value.
    if (open_value && indent > reference_indent) {
      open_value->emplace_back(text);
      continue;
    }
    reference_indent = indent;

    const std::size_t close = text.rfind(']');
    // Needs a non-empty name between '[' and the last ']'; text after that ']' is ignored, and the
    // name is not stripped, so "[ a ]" names " a ".
    if (text.front() == '[' && close != std::string_view::npos && close > 1) {
      const std::string name(text.substr(1, close - 1));
      // A header ends any open value, so a following indented line is not taken as its
      // continuation.
      open_value = nullptr;
      if (name == kDefaultSection) {
        section = &parsed.defaults;
        keys_seen = &default_keys_seen;
        continue;
      }
      if (!profile_names.insert(name).second) {
        problems.push_back({number, "the section " + in_quotes(name) + " occurs a second time"});
        throw_file_error(file, std::move(problems));
      }
      // A pointer into the profiles stays valid only until the next header,
      // which sets it anew.
      parsed.profiles.emplace_back(name, ParsedSection{});
      section = &parsed.profiles.back().second;
      profile_keys_seen.clear();
      keys_seen = &profile_keys_seen;
      continue;
    }
    if (!section) {
      problems.push_back({number, "text before the first section header"});
      throw_file_error(file, std::move(problems));
    }
    const std::size_t delimiter = text.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      problems.push_back({number, "neither a section header nor a key line", "no \"=\" or \":\""});
      continue;
    }
    const std::string key = unicode::to_lower(rstrip(text.substr(0, delimiter)));
    if (key.empty()) {
      problems.push_back({number, "a key line without a key"});
      open_value = nullptr;
      continue;
    }
    if (!keys_seen->insert(key).second) {
      problems.push_back({number, "the key " + in_quotes(key) + " occurs a second time in its section"});
      throw_file_error(file, std::move(problems));
    }
    // The first line is stripped at both ends; later lines are stripped when read.
    section->values.emplace_back(key, std::vector<std::string>{std::string(strip(text.substr(delimiter + 1)))});
    open_value = &section->values.back().second;
  }
  if (!problems.empty()) throw_file_error(file, std::move(problems));
  return parsed;
}

// Example: lines ["a", "", "b", "", ""] join to "a\n\nb\n\n", and trimming leaves "a\n\nb".
KeyValues join_values(const ParsedSection& parsed) {
  KeyValues values;
  values.reserve(parsed.values.size());
  for (const auto& [key, lines] : parsed.values) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
    joined.resize(trailing_space_start(joined));
    values.emplace_back(key, std::move(joined));
  }
  return values;
}

// Turns a protected password back; one that cannot be turned back is kept
// as it is and reads as empty. Returns false for such a one.
bool take_password(Section& section) {
  std::string* pass = find_value(section.values, std::string(kPasswordKey));
  // True when there is no password, it is plain text, or it was turned back.
  if (!pass || !platform::is_protected_secret(*pass)) return true;
  if (std::optional<std::string> plain = platform::unprotect_secret(*pass)) {
    *pass = std::move(*plain);
    return true;
  }
  // The protected text moves to kept_password and the visible value becomes empty.
  section.kept_password = std::move(*pass);
  pass->clear();
  return false;
}

// Why a value set() gives would read back from the file as another text.
std::optional<std::string> value_line_problem(std::string_view value) {
  // What a read would give at best: without the trailing white space, and
  // without the leading white space of the first line.
  std::string_view kept = rstrip(value);
  // The writer turns a carriage return into a line break, so it would read back as "\n".
  if (kept.find('\r') != std::string_view::npos) {
    return "holds a carriage return, which the file cannot keep";
  }
  const std::size_t first_break = kept.find('\n');
  if (first_break == std::string_view::npos) return std::nullopt;
  // The first line's leading white space is lost anyway, so it is not checked; inner blank lines
  // pass, since the reader keeps them.
  kept.remove_prefix(leading_space(kept.substr(0, first_break)));
  const std::string blanks = "holds white space next to a line break, which the file cannot keep";
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = kept.find('\n', start);
    const std::string_view line = kept.substr(start, end == std::string_view::npos ? end : end - start);
    if (first) {
      // Example: "a \nb" fails, because the space before the break would be stripped on reading.
      if (rstrip(line).size() != line.size()) return blanks;
    } else {
      if (strip(line).size() != line.size()) return blanks;
      if (!line.empty() && (line.front() == '#' || line.front() == ';')) {
        return std::string("holds a line that begins with \"") + line.front() +
               "\", which the file would read as a comment";
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// At least four hex digits, as in "U+00E9"; a longer code point prints all its digits.
std::string code_point_name(char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
  return buffer;
}

}  // namespace

// What the writer and the reader make of names and values: a header line is
// "[" name "]", so only a line break in the name splits it. A value goes on
// the key line after " = ", each further line of it after a line break and a
// tab; the reader strips each line, skips one that then begins with "#" or
// ";", and ends the value where its trailing white space begins.
std::optional<std::string> profile_name_unkeepable(std::string_view name) {
  // Only a line break is refused, because the header line ends at it.
  if (name.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  return code_page_unholdable(name);
}

std::optional<std::string> profile_value_unkeepable(std::string_view key, std::string_view value) {
  // p_pass is written protected, on one line, so its plain text needs no line or code page checks.
  if (unicode::to_lower(key) == kPasswordKey) return std::nullopt;
  if (std::optional<std::string> why = value_line_problem(value)) return why;
  return code_page_unholdable(value);
}

std::optional<std::string> code_page_unholdable(std::string_view text) {
  // Checks the whole text first, then character by character only to name the first one that
  // fails.
  if (platform::utf8_to_ansi(text)) return std::nullopt;
  const std::string page = platform::ansi_code_page_name();
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = unicode::next_code_point(text, pos);
    if (!cp) return "holds a byte that is not part of well-formed UTF-8 text";
    const std::string_view character = text.substr(start, pos - start);
    if (!platform::utf8_to_ansi(character)) {
      return "holds the character " + std::string(character) + " (" + code_point_name(*cp) +
             "), which code page " + page + " cannot hold";
    }
  }
  // A code page that holds each character alone but not the text as a whole.
  return "holds text that code page " + page + " cannot hold";
}

// Each line is decoded on its own, and all lines that fail are reported together before any
// parsing.
void ProfileStore::read_text(std::string_view file_bytes, const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::vector<LineProblem> problems;
  const std::vector<std::string_view> raw_lines = split_lines(file_bytes);
  lines.reserve(raw_lines.size());
  for (std::size_t i = 0; i < raw_lines.size(); ++i) {
    std::optional<std::string> text = platform::ansi_to_utf8(raw_lines[i]);
    if (!text) {
      problems.push_back({i + 1, "a byte that code page " + platform::ansi_code_page_name() +
                                     " does not define"});
      // An empty placeholder keeps later lines at their own numbers.
      lines.emplace_back();
    } else {
      lines.push_back(std::move(*text));
    }
  }
  if (!problems.empty()) throw_file_error(file, std::move(problems));

  const ParsedFile parsed = parse_lines(lines, file);
  // Built apart from the live state, so a parse failure leaves the store unchanged.
  auto fresh = std::make_shared<ProfileAccess::State>();
  std::vector<std::string> unreadable;
  fresh->defaults.values = join_values(parsed.defaults);
  if (!take_password(fresh->defaults)) unreadable.emplace_back(kDefaultSection);
  for (const auto& [name, section] : parsed.profiles) {
    Section s;
    s.values = join_values(section);
    if (!take_password(s)) unreadable.push_back(name);
    fresh->profiles.emplace_back(name, std::move(s));
  }
  {
    std::lock_guard lock(state_->mutex);
    // Moved into the existing State, not a new one, so ProfileAccess objects already handed out
    // read the new profiles.
    state_->profiles = std::move(fresh->profiles);
    state_->defaults = std::move(fresh->defaults);
  }
  // Logged after the lock is released, one entry per section whose password could not be turned
  // back.
  for (const std::string& name : unreadable) {
    logging::get_logger("profiles")
        .error("The saved proxy password of profile " + in_quotes(name) +
               " cannot be read (protected by another user, on another machine, or damaged);"
               " it is kept in the profile file until a new password is set.");
  }
}

void ProfileStore::read(const std::filesystem::path& file) {
  const FileBytes bytes = read_file_bytes(file);
  // A missing or unreadable file leaves the store as it was.
  if (bytes.state == FileBytes::State::read) read_text(bytes.bytes, file);
}

// ---- Writer ----------------------------------------------------------------

namespace {

void write_value(std::ostream& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Every "\r", "\n" or "\r\n" becomes CRLF plus a tab, which the reader takes as a
    // continuation, since key lines start at column zero.
    if (value[i] == '\r' || value[i] == '\n') {
      if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out << "\r\n\t";
    } else {
      out << value[i];
    }
  }
}

// The password is protected in its stored form, "%" doubled like every other
// value, so a protected password reads with the same "%" rules as a plain one
// and files of either kind keep their meaning.
std::string file_form_of_password(const Section& section, const std::string& value) {
  // An unreadable password that is still empty is written back in its kept protected form.
  if (section.kept_password && value.empty()) return *section.kept_password;
  if (value.empty()) return value;
  try {
    return platform::protect_secret(value);
  } catch (const platform::SecretProtectError& e) {
    throw ProfileStoreError(std::string("Cannot protect the proxy password: ") + e.what());
  }
}

void write_section(std::ostream& out, std::string_view name, const Section& section) {
  // Each section ends with a blank line, which the reader skips.
  out << '[' << name << "]\r\n";
  for (const auto& [key, value] : section.values) {
    out << key << " = ";
    write_value(out, key == kPasswordKey ? file_form_of_password(section, value) : value);
    out << "\r\n";
  }
  out << "\r\n";
}

}  // namespace

void ProfileStore::write(std::ostream& out) const {
  Section defaults;
  std::vector<std::pair<std::string, Section>> profiles;
  {
    // Copies under the lock, so password protection and formatting run without holding it.
    std::lock_guard lock(state_->mutex);
    defaults = state_->defaults;
    profiles = state_->profiles;
  }
  std::ostringstream text;
  // The defaults section is omitted when it holds no keys.
  if (!defaults.values.empty()) write_section(text, kDefaultSection, defaults);
  for (const auto& [name, section] : profiles) write_section(text, name, section);
  // Formatted into a local stream first, so a failure to protect a password writes nothing to
  // `out`.
  out << text.str();
}
