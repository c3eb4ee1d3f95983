// A small HTTPS server on 127.0.0.1 for tests of the fetch, with certificates
// made for the test run by the openssl command: a test CA, a server
// certificate it issued for 127.0.0.1, and one for another host name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tls_test {

struct Certificates {
  std::filesystem::path ca;           // PEM of the test CA
  std::filesystem::path server_cert;  // for IP 127.0.0.1 and localhost, issued by the CA
  std::filesystem::path server_key;
  std::filesystem::path other_cert;   // for "other.invalid" only, issued by the CA
  std::filesystem::path other_key;
};

// Made once per test process; the files live until it ends.
const Certificates& certificates();

// Raw HTTP/1.1 answers.
std::string ok(const std::string& body);
std::string status(int code, const std::string& reason);
std::string redirect(const std::string& location);

class Server {
 public:
  enum class Behaviour {
    answer,       // the route's answer, or 404
    close_early,  // the answer's headers and half its body, then the connection closes
    silent,       // accepts the TCP connection and never says anything
    stall_mid_body,             // the answer's headers and half its body, then nothing, the connection open
    slow_handshake_then_silent, // the TLS handshake only after delay(), then nothing, the connection open
  };

  // Serves with the certificate for 127.0.0.1, or with the one for another host.
  explicit Server(bool wrong_host_name = false);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  void route(const std::string& path, const std::string& raw_answer);
  void set_behaviour(Behaviour behaviour) { behaviour_ = behaviour; }
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // Requests read so far (silent connections do not count).
  int requests() const { return requests_; }

 private:
  void run();
  void serve(int fd);

  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Behaviour> behaviour_{Behaviour::answer};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex routes_mutex_;
  std::map<std::string, std::string> routes_;
  std::thread thread_;
};

}  // namespace tls_test
