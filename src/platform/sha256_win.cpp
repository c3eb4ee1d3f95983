// Windows: the system's CNG hashing (BCrypt).
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

// Owns a provider handle; when opening fails the constructor throws and no destructor runs, so no
// unopened handle is closed.
class Algorithm {
 public:
  Algorithm() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      throw std::runtime_error("cannot open the SHA-256 provider");
    }
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  ~Algorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
 public:
  explicit Hash(const Algorithm& algorithm) {
    // No hash object buffer is passed, so the provider allocates it itself.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), &handle_, nullptr, 0, nullptr, 0, 0))) {
      throw std::runtime_error("cannot start a SHA-256 digest");
    }
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  ~Hash() { BCryptDestroyHash(handle_); }
  void add(const char* data, size_t size) {
    // BCryptHashData takes a non-const pointer but only reads the data; chunks of at most 64 KiB
    // fit in ULONG.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
    if (!BCRYPT_SUCCESS(BCryptHashData(handle_, bytes, static_cast<ULONG>(size), 0))) {
      throw std::runtime_error("SHA-256 digest failed");
    }
  }
  // 32 bytes is the SHA-256 digest length that BCryptFinishHash must be given; after it the hash
  // takes no more data.
  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> digest{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(handle_, digest.data(), digest.size(), 0))) {
      throw std::runtime_error("SHA-256 digest failed");
    }
    return digest;
  }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + " to compute its digest");
  Algorithm algorithm;
  // Destroyed in reverse order of declaration, so the hash is gone before its provider closes.
  Hash hash(algorithm);
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) hash.add(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string() + " to compute its digest");

  // Two lower-case digits per byte, high half first, 64 digits in all.
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : hash.finish()) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace platform
