// POSIX: libcurl (built on OpenSSL) for the fetch, open(2) for the unique file.
#include "platform/https_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace platform {
namespace {

// Lets unique_ptr free the easy handle with curl_easy_cleanup on every exit from https_fetch,
// exceptions included.
struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// The body's destination; closed exactly once, and a failed close is a failed write.
class OutputFile {
 public:
  // Opening with "wb" truncates the destination at once, so any later failure of the fetch leaves
  // it empty or holding part of the body.
  explicit OutputFile(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) {
      throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // True only when fwrite took every byte; write_body turns a short write into a failed transfer.
  bool write(const char* data, size_t size) { return std::fwrite(data, 1, size, file_) == size; }
  // Clears file_ before fclose, so the destructor never closes the stream again even when this
  // throws. fclose flushes buffered data, so its failure means part of the body never reached the
  // file.
  void close(const std::filesystem::path& path) {
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
  }

 private:
  std::FILE* file_;
};

// curl_global_init must run before any easy handle exists; call_once runs it once across threads.
// If it throws, call_once leaves the flag unset, so the next fetch tries again.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("cannot initialise libcurl");
    }
  });
}

// libcurl hands over size*count bytes per call. Returning any other count, here 0 on a short
// write, makes curl_easy_perform stop with CURLE_WRITE_ERROR.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<OutputFile*>(user);
  return out->write(data, size * count) ? size * count : 0;
}

// Adds the extra CA to the store that OpenSSL verifies the server against.
CURLcode trust_extra_ca(CURL*, void* ssl_ctx, void* user) {
  // Runs with the TLS context libcurl is about to use and loads the file's certificates into that
  // context's verification store. A failed load aborts the fetch with CURLE_SSL_CACERT_BADFILE.
  const auto* ca_file = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_locations(store, ca_file->c_str(), nullptr) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  // Turns every rejected option into an exception, so no option the fetch depends on silently goes
  // unset.
  CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

}  // namespace

void https_fetch(const std::string& url, const std::filesystem::path& destination,
                 const FetchOptions& options) {
  init_curl_once();
  EasyHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("cannot create a libcurl handle");
  CURL* h = handle.get();

  // Opened, and so truncated, before any network step: a bad address or a refused connection still
  // leaves the file empty.
  OutputFile out(destination);
  // libcurl writes its detailed message here during perform. The buffer starts zero-filled, so an
  // empty first byte means libcurl wrote nothing and its generic code text is used instead.
  char error_text[CURL_ERROR_SIZE] = {};
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 5L);
  set(h, CURLOPT_PROXY, "");
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_FAILONERROR, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(h, CURLOPT_WRITEFUNCTION, &write_body);
  set(h, CURLOPT_WRITEDATA, &out);
  // Only tests set the extra CA. The callback gets a pointer to the path in options, which lives
  // until perform has returned.
  if (!options.extra_ca_file.empty()) {
    set(h, CURLOPT_SSL_CTX_FUNCTION, &trust_extra_ca);
    set(h, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // A write error comes from the file, not the network, so the message names the destination
    // instead of libcurl's text.
    if (code == CURLE_WRITE_ERROR) {
      throw std::runtime_error("cannot write " + destination.string());
    }
    throw std::runtime_error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  // FAILONERROR already makes 4xx and 5xx fail perform; this also rejects any other status outside
  // 2xx that passes it, such as a 304. status stays 0 when it cannot be read, and 0 is rejected as
  // well.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw std::runtime_error("the server answered with HTTP status " + std::to_string(status));
  }
  // Closes only after every check has passed, so a failed flush here is still reported; paths that
  // threw earlier leave the closing to the destructor, which ignores its result.
  out.close(destination);
}

// Tries up to 100 random names, each created with O_EXCL, so a file already there is never taken
// over. Only EEXIST leads to another try; any other error, such as a missing folder or no access,
// stops at once.
std::filesystem::path create_unique_file(const std::filesystem::path& folder,
                                         std::string_view prefix) {
  std::random_device entropy;
  std::mt19937_64 random(entropy());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    // The 64-bit random value as 16 hex digits: prefix "dl" gives a name like
    // dl.0123456789abcdef.tmp.
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    std::filesystem::path candidate = folder / (std::string(prefix) + suffix);
    // The file is closed at once and left empty for the caller to fill. Its mode is 0644 less the
    // umask.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      throw std::runtime_error("cannot create a temporary file in " + folder.string() + ": " +
                               std::strerror(errno));
    }
  }
  throw std::runtime_error("cannot find a free temporary file name in " + folder.string());
}

}  // namespace platform
