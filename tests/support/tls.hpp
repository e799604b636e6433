#pragma once
// HTTPS for tests: a throw-away certificate authority made with OpenSSL, an
// in-process HTTPS server holding a certificate it signed, and an HTTP proxy
// that tunnels every CONNECT to that server whatever host was asked for, so
// the real binary can reach its built-in host names on this machine.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelk::testing {

/// A new certificate authority and a server certificate it signed for
/// "localhost", 127.0.0.1 and the extra host names. Its files live in a
/// temporary directory removed with it. Failures throw std::runtime_error.
class TestAuthority {
 public:
  explicit TestAuthority(const std::vector<std::string>& hosts = {});
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  /// The authority's certificate as a PEM file (what SSL_CERT_FILE names).
  [[nodiscard]] const std::string& ca_file() const;
  /// A directory holding the certificate under its subject-hash name (what
  /// SSL_CERT_DIR names).
  [[nodiscard]] const std::string& ca_dir() const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// An HTTPS server on 127.0.0.1 with the authority's server certificate. It
/// answers GET requests from a table of paths (404 for the rest) and records
/// every request.
class HttpsServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  ///< a Location header when not empty
    bool hold = false;     ///< answer only once released (at the latest when the server goes)
  };
  struct Request {
    std::string path, user_agent;
  };

  explicit HttpsServer(const TestAuthority& authority);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] int Port() const;
  /// "https://localhost:PORT".
  [[nodiscard]] std::string Origin() const;
  void Serve(const std::string& path, Answer answer);
  /// Runs `before` on the server's thread when `path` is asked for, before answering.
  void OnRequest(const std::string& path, std::function<void()> before);
  /// Lets held answers go.
  void Release();
  [[nodiscard]] std::vector<Request> Requests() const;
  /// Waits until `path` has been asked for; false when the time runs out.
  [[nodiscard]] bool WaitForRequest(const std::string& path, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// An HTTP proxy on 127.0.0.1 that answers every CONNECT by tunnelling to
/// 127.0.0.1:`port` and records the requested targets ("host:443").
class ConnectProxy {
 public:
  explicit ConnectProxy(int port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  /// "http://127.0.0.1:PORT".
  [[nodiscard]] std::string Url() const;
  [[nodiscard]] std::vector<std::string> Targets() const;

 private:
  void Accept();
  void Tunnel(int client);

  int backend_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written by the destructor to end every thread
  mutable std::mutex mu_;   // guards targets_ and tunnels_
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::thread acceptor_;
};

}  // namespace pelk::testing
