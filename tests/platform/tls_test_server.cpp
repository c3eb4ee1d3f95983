// The HTTPS test server: OpenSSL on a blocking loopback socket, one
// connection at a time on one thread.
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tls_test {
namespace {

// Runs the command through the shell with both output streams discarded; any nonzero result throws
// with the command text, so certificate set-up stops at the first openssl step that fails.
void run_command(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// Issues a leaf certificate signed by the CA already in dir: it writes an extension file with the
// given subjectAltName and a non-CA, server-auth usage, makes a new P-256 key and signing request
// under `name`, then signs the request with ca.pem and ca.key for two days. It leaves name.ext,
// name.key, name.csr and name.pem in dir.
void make_certificate(const std::filesystem::path& dir, const std::string& name, const std::string& alt_names) {
  std::string d = dir.string() + "/";
  // The temporary stream is destroyed at the end of this statement, which closes and flushes the
  // extension file before openssl reads it.
  std::ofstream(d + name + ".ext") << "subjectAltName=" << alt_names << "\n"
                                   << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run_command("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
              " -keyout " + d + name + ".key -out " + d + name + ".csr");
  // -CAcreateserial makes the CA's serial file when it is absent, so the same command works for
  // the first and the second leaf certificate.
  run_command("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
              "ca.key -CAcreateserial -extfile " + d + name + ".ext -out " + d + name + ".pem");
}

// Owns a fresh temporary directory with the CA and both leaf certificates; the constructor runs
// all the openssl steps, and the destructor deletes the directory tree.
struct CertificateFolder {
  std::filesystem::path dir;
  Certificates files;

  CertificateFolder() {
    // mkdtemp overwrites the trailing XXXXXX in place and creates the directory, so the pattern
    // must be a writable string and dir is taken from it only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    std::string d = dir.string() + "/";
    // The CA must exist before make_certificate runs, because both leaf certificates are signed
    // with ca.pem and ca.key.
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                " -subj /CN=Vantrel-Test-CA -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                d + "ca.key -out " + d + "ca.pem");
    // The server certificate names both the IP and localhost, so a client that matches either form
    // accepts it; "other" names only a host under .invalid.
    make_certificate(dir, "server", "IP:127.0.0.1,DNS:localhost");
    make_certificate(dir, "other", "DNS:other.invalid");
    // The order follows the fields of Certificates: ca, server_cert, server_key, other_cert,
    // other_key.
    files = {dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other.pem", dir / "other.key"};
  }
  ~CertificateFolder() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Loops because SSL_write can take only part of the data; on an error or a closed peer it returns
// quietly and the rest goes unsent.
void send_all(SSL* ssl, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    int n = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The request's path, once its header block is in; empty when none came.
std::string read_request_path(SSL* ssl) {
  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the header block, or until 64 KiB or more has arrived;
  // one read can overshoot the limit by up to 4095 bytes.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return {};
    request.append(buffer, static_cast<size_t>(n));
  }
  // The path lies between the first two spaces: for "GET /file HTTP/1.1" start is 3 and end is 9,
  // which gives substr(4, 5) = "/file".
  size_t start = request.find(' ');
  size_t end = request.find(' ', start + 1);
  if (start == std::string::npos || end == std::string::npos) return {};
  return request.substr(start + 1, end - start - 1);
}

}  // namespace

// A function-local static is built on the first call, with the standard's thread-safe
// initialisation, and destroyed at process exit, so every Server shares one set of files.
const Certificates& certificates() {
  static CertificateFolder folder;
  return folder.files;
}

// Content-Length is the body's size (for "abc" it is 3), and Connection: close tells the client
// that nothing follows the body.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The body is the reason phrase plus a newline: status(404, "Not Found") sends a 10-byte body.
std::string status(int code, const std::string& reason) {
  std::string body = reason + "\n";
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Builds the TLS context, binds a listener on loopback and starts the serving thread last, once
// port_, listener_ and context_ are set.
Server::Server(bool wrong_host_name) {
  // A client that gives up mid-handshake (a refused certificate) must not end
  // the test process when the server writes to it.
  std::signal(SIGPIPE, SIG_IGN);
  const Certificates& files = certificates();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  // Both certificates come from the same CA, so with wrong_host_name the chain is trusted and only
  // the host name check fails.
  const auto& cert = wrong_host_name ? files.other_cert : files.server_cert;
  const auto& key = wrong_host_name ? files.other_key : files.server_key;
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot set up the test server's TLS context");
  }

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, so bind picks a free port, and getsockname reads it
  // back afterwards.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot start the test server");
  }
  // sin_port is in network byte order.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set before shutdown wakes the blocked accept, so run sees it and ends; join comes
// before close so the thread never uses a closed descriptor. A connection held by keep_silent ends
// only when the client closes or the 10-second receive limit passes.
Server::~Server() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// Replaces any earlier answer for the path. The mutex is needed because the serving thread reads
// routes_ while tests add routes. raw_answer is sent byte for byte.
void Server::route(const std::string& path, const std::string& raw_answer) {
  std::lock_guard lock(routes_mutex_);
  routes_[path] = raw_answer;
}

// Uses the IP form, which the server certificate's IP entry covers.
std::string Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Serves one connection at a time; other clients wait in the listen backlog. A failed accept, as
// after shutdown, only loops back to test stopping_.
void Server::run() {
  while (!stopping_) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // These limits on both directions bound how long one client can hold the single serving
    // thread, and so how long the destructor can wait.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(fd);
    close(fd);
  }
}

void Server::serve(int fd) {
  // Reads the behaviour once, so a change made during a connection applies from the next
  // connection on.
  Behaviour behaviour = behaviour_;
  // Holds the connection open, saying nothing, until the client gives up.
  const auto keep_silent = [&] {
    char sink[4096];
    // Ends when the client closes (0), on an error or the receive timeout (-1), or once stopping_
    // is seen after a recv returns.
    while (!stopping_ && recv(fd, sink, sizeof sink, 0) > 0) {
    }
  };
  // Silent never starts TLS at all: the client's handshake message is never read.
  if (behaviour == Behaviour::silent) {
    keep_silent();
    return;
  }
  if (behaviour == Behaviour::slow_handshake_then_silent) {
    // The client's handshake waits unread in the socket during this sleep; the delay is read at
    // this moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // After a slow handshake no request is read. Otherwise a handshake that did not finish, such as
  // one where the client refused the certificate, goes straight to SSL_free.
  if (SSL_accept(ssl) == 1 && behaviour == Behaviour::slow_handshake_then_silent) {
    keep_silent();
  } else if (SSL_is_init_finished(ssl)) {
    std::string path = read_request_path(ssl);
    // An empty path means no complete request line arrived; that connection is neither counted nor
    // answered.
    if (!path.empty()) {
      ++requests_;
      std::string answer;
      {
        std::lock_guard lock(routes_mutex_);
        auto it = routes_.find(path);
        // The answer is copied under the lock, so the send below runs without holding the mutex.
        answer = it != routes_.end() ? it->second : status(404, "Not Found");
      }
      if (behaviour == Behaviour::close_early || behaviour == Behaviour::stall_mid_body) {
        // Keeps the headers and half the body, rounded down: ok() with 200000 bytes sends 100000
        // body bytes while Content-Length still says 200000.
        size_t body = answer.find("\r\n\r\n") + 4;
        answer.resize(body + (answer.size() - body) / 2);
      }
      send_all(ssl, answer);
      // stall_mid_body then holds the connection open; close_early goes straight on to shutdown
      // and close.
      if (behaviour == Behaviour::stall_mid_body) keep_silent();
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  // Empties OpenSSL's per-thread error queue so that errors from this connection do not show up
  // while the next one is served.
  ERR_clear_error();
}

}  // namespace tls_test
