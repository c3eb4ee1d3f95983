// Windows: WinHTTP for the fetch, asynchronous so that the whole fetch keeps
// its time bound, with the system's certificate checks; CreateFileW(CREATE_NEW)
// for the unique file.
#include "platform/https_fetch.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system_message_win.h"
#include "platform/unique_file_win.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Converts in two calls, the first for the length and the second into a buffer of that size. A
// size of 0 or less, from empty text or a failed conversion, gives an empty string.
std::wstring wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size > 0 ? size : 0, L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Copies the path's UTF-8 bytes into a std::string for messages, since u8string holds char8_t
// characters.
std::string path_text(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Names of the WinHTTP errors a fetch meets most, for systems whose WinHTTP
// carries no message texts.
std::string known_error_name(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another host name";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect was refused";
    // Any other code still gets its number appended by error_text, so the generic text stays
    // identifiable.
    default: return "WinHTTP failure";
  }
}

// The text of a system or WinHTTP error code.
std::string error_text(DWORD code) {
  std::string message = system_message(code, GetModuleHandleW(L"winhttp.dll"));
  // With no message text found, ERROR_WINHTTP_TIMEOUT (12002) gives "the operation timed out
  // (error 12002)".
  return message.empty() ? known_error_name(code) + " (error " + std::to_string(code) + ")" : message;
}

// Reads GetLastError first, so it must run right after the failed call, before anything else can
// overwrite the code. A time-out gets a fixed text instead of the looked-up one.
[[noreturn]] void fail(const std::string& step) {
  DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) throw std::runtime_error(step + ": the operation timed out");
  throw std::runtime_error(step + ": " + error_text(code));
}

// These deleters let unique_ptr close WinHTTP handles, certificate stores, certificate contexts
// and chains on every exit, exceptions included.
struct InternetClose {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct StoreClose {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// What WinHttpConnect and WinHttpOpenRequest need from an https address: host, port, and path with
// query.
struct Address {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
};

Address parse_https_url(const std::string& url) {
  std::wstring text = wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Nonzero lengths with null pointers ask WinHttpCrackUrl to point the lpsz fields into `text`
  // instead of copying, so the pieces are copied out below while text still lives.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) fail("invalid address " + url);
  // Only https passes; an http address is refused here, before any connection is made.
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) throw std::runtime_error("not an https address: " + url);
  Address address;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) address.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (address.path.empty()) address.path = L"/";
  return address;
}

// The CA certificate of a PEM file.
Certificate read_pem_certificate(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that failed without reaching its end means a read error; a file that could not be
  // opened lands here too, since its failbit is set and eof is not.
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + path_text(file));
  DWORD size = 0;
  // Two calls: the first gets the decoded size, the second decodes into a buffer of that size.
  // CRYPT_STRING_BASE64HEADER expects the text between the PEM BEGIN and END lines.
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &size, nullptr, nullptr)) {
    throw std::runtime_error("no PEM certificate in " + path_text(file));
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr)) {
    throw std::runtime_error("no PEM certificate in " + path_text(file));
  }
  PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (certificate == nullptr) throw std::runtime_error("invalid certificate in " + path_text(file));
  return Certificate(certificate);
}

// Accepts the server's certificate when its chain ends at `extra_ca` and it
// is otherwise valid for `host` (the system's checks, the unknown root aside).
void verify_with_extra_ca(HINTERNET request, const std::wstring& host, PCCERT_CONTEXT extra_ca) {
  PCCERT_CONTEXT raw_server = nullptr;
  DWORD size = sizeof raw_server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw_server, &size)) {
    fail("cannot read the server's certificate");
  }
  // WinHttpQueryOption hands over a certificate context the caller must free, which the
  // Certificate wrapper does.
  Certificate server(raw_server);

  // A memory store holding only the extra CA is passed to CertGetCertificateChain as an additional
  // store, so the chain can reach that root even though the system does not know it.
  Store extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!extra || !CertAddCertificateContextToStore(extra.get(), extra_ca, CERT_STORE_ADD_ALWAYS, nullptr)) {
    fail("cannot prepare the extra CA");
  }
  CERT_CHAIN_PARA chain_parameters{};
  chain_parameters.cbSize = sizeof chain_parameters;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, server.get(), nullptr, extra.get(), &chain_parameters, 0, nullptr,
                               &raw_chain)) {
    fail("cannot build the server's certificate chain");
  }
  Chain chain(raw_chain);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The unknown-root error is ignored in the policy check because the root is compared by hand
  // below. The other SSL checks, including the host name given in pwszServerName, still apply.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    fail("cannot check the server's certificate");
  }
  // dwError carries the policy's verdict; the call's own success only means the check could run.
  if (status.dwError != 0) {
    throw std::runtime_error("the server's certificate is not valid: " + error_text(status.dwError));
  }
  // The root is the last element of the first simple chain. A root the system does not trust is
  // accepted only when it equals the extra CA, which CertCompareCertificate decides by issuer and
  // serial number.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool trusted_by_system = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
  if (!trusted_by_system && !CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, extra_ca->pCertInfo)) {
    throw std::runtime_error("the server's certificate is not issued by a trusted authority");
  }
}

// Sets one DWORD option and throws with `what` and the system's error text when the handle refuses
// it.
void set_dword(HINTERNET handle, DWORD option, DWORD value, const char* what) {
  if (!WinHttpSetOption(handle, option, &value, sizeof value)) fail(what);
}

// What the status callback hands the fetching thread: the outcome of the
// current call, announced through `done`, and the buffer reads fill. Owned
// jointly by the fetch and by the request handle, whose last callback (the
// handle closing) may come after the fetch has given up and gone.
struct AsyncCall {
  // Auto-reset event: each successful wait consumes one signal, so one call's completion cannot
  // also satisfy the wait for the next.
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD error = 0;
  DWORD bytes = 0;
  // 64 KiB, which caps each read. Keeping the buffer in the shared state keeps it valid for a read
  // that WinHTTP is still completing after the fetch has given up.
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  // One share for the AsyncRequest and one for the handle, dropped by its HANDLE_CLOSING callback;
  // whichever release comes last deletes the state.
  std::atomic<int> owners{2};

  void release() {
    if (--owners == 0) delete this;
  }
  ~AsyncCall() {
    if (done != nullptr) CloseHandle(done);
  }
};

// Runs on WinHTTP's threads: it stores the outcome in the shared state and signals `done`, which
// wakes await in the fetching thread.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<AsyncCall*>(context);
  // A callback with no context value has no shared state to report to, so it is ignored.
  if (call == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->error = 0;
      SetEvent(call->done);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call->error = 0;
      // For DATA_AVAILABLE, info points to the count of bytes ready; for READ_COMPLETE, `length`
      // is the count read, 0 at the end of the body.
      call->bytes = *static_cast<const DWORD*>(info);
      SetEvent(call->done);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->error = 0;
      call->bytes = length;
      SetEvent(call->done);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // The failed call's error goes to the waiter, which turns it into an exception through fail.
      call->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      SetEvent(call->done);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The handle's last callback; only here does the handle give up its share of the state.
      call->release();
      break;
    default:
      break;
  }
}

// An asynchronous request handle with its shared state. Closing the handle
// cancels whatever call is under way, without waiting for it to wind down.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET connection, const std::wstring& path) : call_(new AsyncCall) {
    // Without the event no handle shares the state yet, so it is deleted directly. The error is
    // saved and restored around delete so that fail reports the event's failure.
    if (call_->done == nullptr) {
      const DWORD error = GetLastError();
      delete call_;
      SetLastError(error);
      fail("cannot create an event");
    }
    handle_ = WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    // A null handle is left for the caller to detect through get(); the destructor then drops both
    // shares itself.
    if (handle_ == nullptr) return;
    DWORD_PTR value = context();
    // The context value is set before the callback, so every callback, the closing one included,
    // finds the state. If either step fails, the handle is closed and handle_ set to null, so the
    // destructor releases the handle's share directly.
    if (!WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value) ||
        WinHttpSetStatusCallback(handle_, on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD error = GetLastError();
      WinHttpCloseHandle(handle_);
      handle_ = nullptr;
      SetLastError(error);
    }
  }
  // Closing a live handle leaves the handle's share to the HANDLE_CLOSING callback, which may run
  // later on another thread; the fetch's own share is released at the end of this destructor
  // either way.
  ~AsyncRequest() {
    if (handle_ != nullptr) {
      WinHttpCloseHandle(handle_);
    } else {
      call_->release();  // no handle, so no closing callback
    }
    call_->release();
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  HINTERNET get() const { return handle_; }
  // The value each call hands the status callback: the shared state.
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(call_); }
  // The buffer reads fill; it stays valid while the shared state lives.
  std::vector<char>& buffer() { return call_->buffer; }

  // Waits for the call just started to finish, no longer than the deadline;
  // gives the byte count it reported. Throws on the call's failure.
  DWORD await(const std::string& step, Clock::time_point deadline) {
    // Milliseconds left of the whole fetch: with a deadline 60 s after the start and 58.5 s gone,
    // the wait is 1500 ms. A deadline already past throws without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Any outcome of the wait other than the signal is reported as a time-out; the call still
    // under way is cancelled when the request handle closes.
    if (left <= 0 || WaitForSingleObject(call_->done, static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
      throw std::runtime_error("the fetch timed out");
    }
    if (call_->error != 0) {
      // The callback's error is put back as the last error so that fail gives its text.
      SetLastError(call_->error);
      fail(step);
    }
    return call_->bytes;
  }

 private:
  AsyncCall* call_;
  HINTERNET handle_ = nullptr;
};

// Every call runs asynchronously and is waited for only until the deadline of
// the whole fetch; a call still under way then is cancelled by closing the
// request. WinHTTP's own time-outs stay as a bound of each single wait.
void request_into_file(AsyncRequest& request, const std::string& url, const Address& address,
                       PCCERT_CONTEXT extra_ca, const std::filesystem::path& destination,
                       Clock::time_point deadline) {
  HINTERNET h = request.get();
  // Redirects from https to http are refused, and at most five redirects are followed.
  set_dword(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP,
            "cannot set the redirect policy");
  set_dword(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 5, "cannot limit redirects");
  if (extra_ca != nullptr) {
    // The extra CA is checked by hand once the connection stands, so WinHTTP
    // is told not to reject the unknown root; a redirect would escape that check.
    set_dword(h, WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA, "cannot set security flags");
    // With redirects turned off, a 3xx answer reaches the status check below and fails there.
    set_dword(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS, "cannot turn off redirects");
  }

  // The shared state is passed again as this call's context, so the send's completion reaches the
  // same state await watches.
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, request.context())) {
    fail("cannot fetch " + url);
  }
  // The send completes after the TLS handshake, so the server's certificate is checked here,
  // before any response is received.
  request.await("cannot fetch " + url, deadline);
  if (extra_ca != nullptr) verify_with_extra_ca(h, address.host, extra_ca);
  // TRUE here only means the call started; HEADERS_AVAILABLE or an error arrives through on_status
  // and is waited for next.
  if (!WinHttpReceiveResponse(h, nullptr)) fail("no answer from " + url);
  request.await("no answer from " + url, deadline);

  DWORD status = 0;
  DWORD size = sizeof status;
  // The status is read as a number; where redirects were followed, it is the final answer's.
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail("no status from " + url);
  }
  if (status < 200 || status > 299) {
    throw std::runtime_error("the server answered with HTTP status " + std::to_string(status));
  }

  // The destination is truncated only once a 2xx status has arrived, so every earlier failure
  // leaves it unchanged.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path_text(destination));
  std::vector<char>& buffer = request.buffer();
  const std::string reading = "cannot read the answer from " + url;
  // Each round asks how many bytes are ready, then reads at most the buffer's size of them; a
  // count of 0 from either step ends the body. With 100000 bytes ready, the read takes 65536 and
  // the rest comes in later rounds.
  for (;;) {
    if (!WinHttpQueryDataAvailable(h, nullptr)) fail(reading);
    const DWORD available = request.await(reading, deadline);
    if (available == 0) break;
    const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!WinHttpReadData(h, buffer.data(), wanted, nullptr)) fail(reading);
    const DWORD received = request.await(reading, deadline);
    if (received == 0) break;
    if (!out.write(buffer.data(), received)) throw std::runtime_error("cannot write " + path_text(destination));
  }
  // Closing flushes the stream; a failed flush sets failbit, which the check after it reports.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path_text(destination));
}

}  // namespace

void https_fetch(const std::string& url, const std::filesystem::path& destination,
                 const FetchOptions& options) {
  // The deadline is fixed before parsing and connecting, so setup time also counts against
  // total_timeout.
  const Clock::time_point deadline = Clock::now() + options.total_timeout;
  Address address = parse_https_url(url);
  Certificate extra_ca;
  if (!options.extra_ca_file.empty()) extra_ca = read_pem_certificate(options.extra_ca_file);

  // WINHTTP_FLAG_ASYNC makes calls on the request return at once and report through on_status; no
  // proxy is used.
  Internet session(WinHttpOpen(L"Vantrel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) fail("cannot open an HTTP session");
  // TLS 1.2 and 1.3 where WinHTTP accepts both. A WinHTTP that refuses the combination gets TLS
  // 1.2 alone, and one that refuses that too fails the fetch.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    set_dword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2,
              "cannot enable TLS 1.2");
  }
  // WinHTTP's own time-outs: resolve and connect get connect_timeout, send and receive get
  // total_timeout, each bounding a single operation, while the deadline bounds the fetch as a
  // whole.
  const int connect_ms = static_cast<int>(options.connect_timeout.count());
  const int total_ms = static_cast<int>(options.total_timeout.count());
  if (!WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, total_ms, total_ms)) fail("cannot set time-outs");

  Internet connection(WinHttpConnect(session.get(), address.host.c_str(), address.port, 0));
  if (!connection) fail("cannot connect to " + url);
  // Declared after the connection, so it is destroyed first and the request closes before the
  // connection and the session.
  AsyncRequest request(connection.get(), address.path);
  if (request.get() == nullptr) fail("cannot open a request to " + url);

  request_into_file(request, url, address, extra_ca.get(), destination, deadline);
}

// Delegates to the wide create_unique_file and turns its failure into an exception;
// ERROR_FILE_EXISTS gets the message that no free name was found, and any other error is reported
// with its text.
std::filesystem::path create_unique_file(const std::filesystem::path& folder,
                                         std::string_view prefix) {
  std::filesystem::path created;
  FileHandle file = create_unique_file(folder, std::filesystem::path(prefix).wstring(), created);
  if (!file) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS) {
      throw std::runtime_error("cannot find a free temporary file name in " + path_text(folder));
    }
    throw std::runtime_error("cannot create a temporary file in " + path_text(folder) + ": " + error_text(code));
  }
  return created;
}

}  // namespace platform
