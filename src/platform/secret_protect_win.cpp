// Password protection with the system's per-user data protection
// (CryptProtectData for the current user, never showing any UI); the
// protected bytes are written as base64 after the marker.
#include "platform/secret_protect.h"

#include <windows.h>
#include <wincrypt.h>

#include <vector>

namespace platform {
namespace {

// Frees a buffer that the system allocated, wiping it first when it held a secret.
class LocalBlob {
 public:
  LocalBlob() = default;
  ~LocalBlob() {
    if (!blob.pbData) return;
    if (wipe) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  DATA_BLOB blob{0, nullptr};
  bool wipe = false;
};

DATA_BLOB input_blob(std::string_view bytes) {
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

std::string base64_encode(const DATA_BLOB& blob) {
  if (blob.cbData == 0) return std::string();
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  if (!CryptBinaryToStringA(blob.pbData, blob.cbData, flags, nullptr, &size)) {
    throw SecretProtectError("cannot encode the protected password");
  }
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(blob.pbData, blob.cbData, flags, text.data(), &size)) {
    throw SecretProtectError("cannot encode the protected password");
  }
  text.resize(size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::vector<BYTE>> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  DWORD size = 0;
  const DWORD length = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::vector<BYTE> bytes(size);
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(size);
  // The system's decoder skips what it does not understand; only the canonical
  // text of these bytes counts as a protected form.
  if (base64_encode(DATA_BLOB{size, bytes.data()}) != text) return std::nullopt;
  return bytes;
}

}  // namespace

bool is_protected_secret(std::string_view text) { return text.starts_with(kProtectedSecretMarker); }

std::string protect_secret(std::string_view plain) {
  DATA_BLOB in = input_blob(plain);
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    throw SecretProtectError("the system refused to protect the password (error " +
                             std::to_string(GetLastError()) + ")");
  }
  return std::string(kProtectedSecretMarker) + base64_encode(out.blob);
}

std::optional<std::string> unprotect_secret(std::string_view protected_form) {
  if (!is_protected_secret(protected_form)) return std::nullopt;
  std::optional<std::vector<BYTE>> bytes = base64_decode(protected_form.substr(kProtectedSecretMarker.size()));
  if (!bytes) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(bytes->size()), bytes->data()};
  LocalBlob out;
  out.wipe = true;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

void set_secret_key_directory(const std::filesystem::path&) {}

}  // namespace platform
