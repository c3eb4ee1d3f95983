// Protection of the stored proxy password with the user's own secret: on
// Windows the system's per-user data protection, elsewhere authenticated
// encryption under a per-user key kept in the home directory. The protected
// form is text: a marker followed by base64.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kProtectedSecretMarker = "vantrel-protected:";

class SecretProtectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `text` carries the marker of a protected form.
bool is_protected_secret(std::string_view text);

// The protected form of `plain`. Throws SecretProtectError when the user's key
// cannot be made or read, or the system refuses.
std::string protect_secret(std::string_view plain);

// The plain text of a protected form, or nullopt when it cannot be turned back
// (damaged, made by another user, on another machine or with another key).
std::optional<std::string> unprotect_secret(std::string_view protected_form);

// Where the per-user key lives; by default a folder in the home directory
// given by the password database. Tests point it at a folder of their own.
// No effect where the system keeps the key itself (Windows).
void set_secret_key_directory(const std::filesystem::path& directory);

}  // namespace platform
