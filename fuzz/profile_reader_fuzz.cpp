// Fuzzes the profile file's reader with arbitrary bytes. Whatever it accepts
// must read without crashing, and the file the writer makes of it must read
// back to the same profiles, keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "profiles/profile_store.h"
#include "platform/codepage.h"
#include "platform/secret_protect.h"

namespace {

// A private key folder, so that protecting passwords never touches the home directory.
void use_private_key_folder() {
  static const bool done = [] {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("vantrel-fuzz-key-" + std::to_string(std::random_device{}()));
    platform::set_secret_key_directory(folder);
    return true;
  }();
  (void)done;
}

std::optional<KeyValues> readable_items(const ProfileStore& store, const std::string& name) {
  try {
    return store.items(name);
  } catch (const ProfileStoreError&) {
    return std::nullopt;
  }
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  use_private_key_folder();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ProfileStore store;
  try {
    store.read_text(bytes, "fuzz.ini");
  } catch (const ProfileFileError&) {
    return 0;
  }

  std::ostringstream text;
  store.write(text);
  const std::optional<std::string> encoded = platform::utf8_to_ansi(text.str());
  if (!encoded) broken("the writer's text of a loaded store does not encode");
  ProfileStore again;
  try {
    again.read_text(*encoded, "written.ini");
  } catch (const ProfileFileError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    broken("the writer's text does not read back");
  }
  if (again.sections() != store.sections()) broken("profiles differ after a round trip");
  for (const std::string& name : store.sections()) {
    if (readable_items(again, name) != readable_items(store, name)) broken("values differ after a round trip");
    const ProfileAccess conf = store[name];
    for (const char* key : {"local_port", "p_pass", "ka_sec"}) {
      try {
        (void)conf.get(key, "fallback");
      } catch (const ProfileStoreError&) {
      }
    }
  }
  return 0;
}
