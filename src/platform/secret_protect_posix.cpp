// Password protection without a system keystore: AES-256-GCM under a per-user
// 32-byte key. The key lives in a folder of the user's home directory (the one
// the password database gives), folder mode 0700, file mode 0600, made on first
// use; a key file or folder that others could read or replace is refused.
// Protected bytes: version 1, a random 12-byte nonce, the ciphertext, the tag.
#include "platform/secret_protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// The key, nonce and tag sizes are those AES-256-GCM uses; kVersion is the first byte of every
// protected blob, and unprotect_secret rejects any other.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;
constexpr const char* kKeyFolderName = ".vantrel";
constexpr const char* kKeyFileName = "secret.key";

using Key = std::array<unsigned char, kKeySize>;

// Owns a descriptor from open or mkstemp and closes it once on destruction; a negative value means
// the call failed, and errno is left as that call set it, so callers test it right after
// construction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// ctx is null when EVP_CIPHER_CTX_new fails, which both protect_secret and unprotect_secret test
// before use.
struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
};

// Shared state guarded by mutex: the chosen folder and the key once read, so the key file is read
// once per folder until set_secret_key_directory clears the key.
struct KeyCache {
  std::mutex mutex;
  std::filesystem::path folder;  // empty: the default folder
  std::optional<Key> key;
};

KeyCache& key_cache() {
  // Allocated once and never deleted, so the cache is never destroyed and stays usable from code
  // that runs during static destruction.
  static KeyCache* cache = new KeyCache;
  return *cache;
}

[[noreturn]] void fail(const std::string& what) { throw SecretProtectError(what); }

std::string errno_text() { return std::strerror(errno); }

std::filesystem::path default_folder() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) fail("the home directory of the current user is unknown");
  return std::filesystem::path(pw->pw_dir) / kKeyFolderName;
}

// The folder must be a real directory of this user that nobody else can write to.
void check_folder(const std::filesystem::path& folder, bool create) {
  // EEXIST is accepted: whatever already exists at that path is judged by the checks below.
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot create the key folder " + folder.string() + ": " + errno_text());
  }
  struct stat st {};
  // lstat, not stat: a symbolic link, even one to a suitable directory, is not a directory here
  // and is refused.
  if (::lstat(folder.c_str(), &st) != 0) fail("cannot examine the key folder " + folder.string());
  // Whoever could write the folder could swap the key file, so group or other write permission is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    fail("the key folder " + folder.string() +
         " is not a private directory of the current user");
  }
}

// Reads the key; nullopt when there is none yet. Throws for a key file that is
// not a private regular file of this user with exactly 32 bytes.
std::optional<Key> read_key_file(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link at the key's path fail to open, which throws below instead of
  // counting as no key.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open the key file " + file.string() + ": " + errno_text());
  }
  // fstat on the open descriptor checks the very file being read; any group or other permission
  // bit, or a size other than 32 bytes, is refused.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) || st.st_size != static_cast<off_t>(kKeySize)) {
    fail("the key file " + file.string() + " is not a private 32-byte file of the current user");
  }
  Key key{};
  std::size_t got = 0;
  // Reads until all 32 bytes arrive, retrying a read interrupted by a signal; an early end of file
  // or a read error throws.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot read the key file " + file.string());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Writes a new key to a private temporary file and links it into place, so a
// reader never sees a partial key and a racing creator's key wins cleanly.
void create_key_file(const std::filesystem::path& folder, const std::filesystem::path& file) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) fail("no random bytes for a new key");
  // mkstemp replaces the six X's in place and opens the file exclusively, so it needs a writable
  // buffer ending in NUL.
  std::string pattern = (folder / "secret.key.XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd fd(::mkstemp(name.data()));
  if (!fd) fail("cannot create a key file in " + folder.string() + ": " + errno_text());
  const std::string temp(name.data());
  const auto cleanup = [&] { ::unlink(temp.c_str()); };
  // fsync puts the bytes on disk before the file gets its final name.
  if (::fchmod(fd.get(), 0600) != 0 ||
      ::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
      ::fsync(fd.get()) != 0) {
    cleanup();
    fail("cannot write a new key file in " + folder.string());
  }
  // link fails with EEXIST instead of replacing an existing key file, so a key another process
  // linked first is kept; errno is saved before unlink can change it.
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_errno = errno;
  cleanup();
  if (linked != 0 && link_errno != EEXIST) {
    fail("cannot create the key file " + file.string() + ": " + std::strerror(link_errno));
  }
}

std::filesystem::path folder_in_use(const KeyCache& cache) {
  return cache.folder.empty() ? default_folder() : cache.folder;
}

// The lock is held throughout, so threads of this process create at most one key.
Key key_for_protecting() {
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.key) return *cache.key;
  const std::filesystem::path folder = folder_in_use(cache);
  check_folder(folder, true);
  const std::filesystem::path file = folder / kKeyFileName;
  std::optional<Key> key = read_key_file(file);
  if (!key) {
    create_key_file(folder, file);
    // Reads back what is now at the key's path, which is another process's key when its link came
    // first.
    key = read_key_file(file);
    if (!key) fail("the new key file " + file.string() + " disappeared");
  }
  cache.key = key;
  return *key;
}

// Never creates a key: without one, nothing protected can be turned back.
std::optional<Key> key_for_unprotecting() {
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.key) return cache.key;
  // Any failed check yields nullopt instead of throwing; a missing key leaves the cache empty, so
  // a later call looks again.
  try {
    const std::filesystem::path folder = folder_in_use(cache);
    check_folder(folder, false);
    cache.key = read_key_file(folder / kKeyFileName);
  } catch (const SecretProtectError&) {
    return std::nullopt;
  }
  return cache.key;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 34 bytes give 4*12+1 = 49, cut back to 48.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Only canonical base64 passes: a length that is a multiple of four, the standard alphabet, and
  // '=' only in the last two places.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (padding || !(alnum || c == '+' || c == '/')) {
      return std::nullopt;
    }
  }
  std::vector<unsigned char> out(3 * (text.size() / 4));
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so it is taken off: "QQ==" gives n = 3 and
  // returns 3 - 2 = 1 byte.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

bool is_protected_secret(std::string_view text) { return text.starts_with(kProtectedSecretMarker); }

std::string protect_secret(std::string_view plain) {
  const Key key = key_for_protecting();
  // GCM's ciphertext is as long as the plain text, so a 5-byte password makes 1 + 12 + 5 + 16 = 34
  // bytes.
  std::vector<unsigned char> blob(1 + kNonceSize + plain.size() + kTagSize);
  blob[0] = kVersion;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) fail("no random bytes for a nonce");
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  // EVP_EncryptFinal_ex adds no bytes in GCM mode, so the ciphertext ends exactly where the tag's
  // space begins; the tag is fetched only after the final call.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx.get(), cipher + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fail("encryption failed");
  }
  return std::string(kProtectedSecretMarker) + base64_encode(blob);
}

std::optional<std::string> unprotect_secret(std::string_view protected_form) {
  if (!is_protected_secret(protected_form)) return std::nullopt;
  const auto blob = base64_decode(protected_form.substr(kProtectedSecretMarker.size()));
  // The version and minimum size, 1 + 12 + 16 = 29 bytes (an empty password), are checked before
  // any key is looked for.
  if (!blob || blob->size() < 1 + kNonceSize + kTagSize || (*blob)[0] != kVersion) return std::nullopt;
  const std::optional<Key> key = key_for_unprotecting();
  if (!key) return std::nullopt;
  const unsigned char* nonce = blob->data() + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = blob->size() - 1 - kNonceSize - kTagSize;
  // A writable copy, since EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::vector<unsigned char> tag(cipher + cipher_size, cipher + cipher_size + kTagSize);
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  // The expected tag is set before EVP_DecryptFinal_ex, which fails when it does not match; the
  // partly filled plain text is then dropped.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx.get(), out + len, &final_len) != 1) {
    return std::nullopt;
  }
  return plain;
}

// Clearing the cached key makes the next call read, or create, the key in the new folder; an empty
// path returns to the default folder.
void set_secret_key_directory(const std::filesystem::path& directory) {
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mutex);
  cache.folder = directory;
  cache.key.reset();
}

}  // namespace platform
