/*
 * Provides the HTTPS side of the tests: certificates made in memory with OpenSSL, a server that
 * presents one of them, and a proxy that leads clients to a local port. The authority signs the
 * server certificate with its own key and writes its own certificate out as files for clients to
 * load. Server handlers run on other threads than the test, so tables, request log and release
 * flag share one mutex and one condition variable. The proxy has one accepting thread and one
 * thread per client, and a single pipe tells them all to end.
 */
#include "support/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace pelk::testing {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr release OpenSSL objects through the library's own free functions, so keys and
// certificates made so far are also released when a later step throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed setup step into an exception whose message names the step, so a test stops there
// instead of failing later in a handshake.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Require(key != nullptr, "key generation");
  return key;
}

// Builds one extension from OpenSSL's textual config syntax. The context carries both certificates
// because some values are computed from them: "hash" needs the subject's public key to be set
// already, and "keyid" copies the issuer's subject key identifier, so the issuer must have
// received that extension first.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  Require(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here is still
  // ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself
// when null); signed once its extensions are in.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  Require(cert != nullptr, "certificate");
  // X.509 versions count from zero, so 2 means version 3, the one that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid"; it ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // For a self-issued certificate the issuer name is copied from its own subject, which is why the
  // subject has to be filled in above.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Require(f != nullptr, "writing the certificate");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace

struct TestAuthority::Impl {
  TempDir dir;
  std::string ca_file, ca_dir;
  Key ca_key, server_key;
  Cert ca_cert, server_cert;
};

TestAuthority::TestAuthority(const std::vector<std::string>& hosts) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.ca_key = NewKey();
  i.ca_cert = NewCert(i.ca_key.get(), "Pelk test authority", nullptr, 1);
  AddExtension(i.ca_cert.get(), i.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(i.ca_cert.get(), i.ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(i.ca_cert.get(), i.ca_cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes after the last extension because the signature covers them all; one added
  // afterwards would invalidate it.
  Require(X509_sign(i.ca_cert.get(), i.ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  i.server_key = NewKey();
  i.server_cert = NewCert(i.server_key.get(), "localhost", i.ca_cert.get(), 2);
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& h : hosts) names += ",DNS:" + h;
  AddExtension(i.server_cert.get(), i.ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(i.server_cert.get(), i.ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(i.server_cert.get(), i.ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(i.server_cert.get(), i.ca_cert.get(), NID_subject_alt_name, names);
  AddExtension(i.server_cert.get(), i.ca_cert.get(), NID_authority_key_identifier, "keyid");
  // Signed with the authority's key, not the server's own, so a client that loads the authority's
  // certificate can verify this one.
  Require(X509_sign(i.server_cert.get(), i.ca_key.get(), EVP_sha256()) > 0, "signing the server");

  i.ca_file = i.dir.Path() + "/ca.pem";
  WritePem(i.ca_file, i.ca_cert.get());
  i.ca_dir = i.dir.Path() + "/certs";
  fs::create_directories(i.ca_dir);
  char hashed[32];
  // OpenSSL finds a certificate in a directory by the hash of its subject name: eight hex digits,
  // then a counter for equal hashes. With a single certificate the counter is 0, as in
  // "0a1b2c3d.0".
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(i.ca_cert.get()));
  WritePem(i.ca_dir + "/" + hashed, i.ca_cert.get());
}

// Defined here, where Impl is complete, since unique_ptr cannot delete the type that the header
// only declares.
TestAuthority::~TestAuthority() = default;
const std::string& TestAuthority::ca_file() const { return impl_->ca_file; }
const std::string& TestAuthority::ca_dir() const { return impl_->ca_dir; }

struct HttpsServer::Impl {
  explicit Impl(const TestAuthority& authority)
      : server(authority.impl().server_cert.get(), authority.impl().server_key.get()) {}

  httplib::SSLServer server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;  // guards answers, hooks, requests and released
  mutable std::condition_variable changed;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::function<void()>> hooks;
  std::vector<Request> requests;
  bool released = false;
};

HttpsServer::HttpsServer(const TestAuthority& authority) : impl_(std::make_unique<Impl>(authority)) {
  Impl& i = *impl_;
  Require(i.server.is_valid(), "server context");
  // The handler copies the hook and the answer under the lock and uses them after releasing it. A
  // hook may therefore call Serve or Release without deadlock, but a Serve from the hook changes
  // only later requests, as this answer is already chosen.
  i.server.Get(".*", [&i](const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    Answer answer{.status = 404, .body = "not found"};
    {
      std::lock_guard lock(i.mu);
      i.requests.push_back({req.path, req.get_header_value("User-Agent")});
      if (auto it = i.hooks.find(req.path); it != i.hooks.end()) hook = it->second;
      if (auto it = i.answers.find(req.path); it != i.answers.end()) answer = it->second;
    }
    // Wakes WaitForRequest before the hook runs and before any hold, so a test can learn that a
    // request has arrived while its answer is still pending.
    i.changed.notify_all();
    if (hook) hook();
    if (answer.hold) {
      std::unique_lock lock(i.mu);
      // The flag is not reset after Release, so answers marked hold go out at once from then on.
      i.changed.wait(lock, [&] { return i.released; });
    }
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    res.set_content(answer.body, "application/octet-stream");
  });
  i.port = ServeInBackground(i.server, i.thread);
}

HttpsServer::~HttpsServer() {
  // Held handlers must be let go first; otherwise one would still be waiting on the condition
  // variable while the server shuts down, and the join could hang.
  Release();
  impl_->server.stop();
  impl_->thread.join();
}

int HttpsServer::Port() const { return impl_->port; }
std::string HttpsServer::Origin() const { return "https://localhost:" + std::to_string(impl_->port); }

void HttpsServer::Serve(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

void HttpsServer::OnRequest(const std::string& path, std::function<void()> before) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks[path] = std::move(before);
}

void HttpsServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->changed.notify_all();
}

std::vector<HttpsServer::Request> HttpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool HttpsServer::WaitForRequest(const std::string& path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Searches the whole log, so a request that arrived before this call counts too and no wakeup
  // can be missed.
  return impl_->changed.wait_for(lock, timeout, [&] {
    for (const Request& r : impl_->requests) {
      if (r.path == path) return true;
    }
    return false;
  });
}

namespace {

int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so the loop drops what was sent and repeats.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int port) : backend_port_(port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one at bind; getsockname then reads it
  // back for Url.
  Require(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener_, 16) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "proxy socket");
  port_ = ntohs(addr.sin_port);
  Require(::pipe2(wake_, O_CLOEXEC) == 0, "proxy pipe");
  acceptor_ = std::thread([this] { Accept(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!::write(wake_[1], "x", 1);
  // Nobody reads the byte from the pipe, so it stays readable and one write wakes every poll. The
  // acceptor is joined first, after which no tunnel can be added.
  acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that they are joined without the mutex, which a tunnel may
    // still need to record its target.
    tunnels.swap(tunnels_);
  }
  for (std::thread& t : tunnels) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    tunnels_.emplace_back([this, client] { Tunnel(client); });
  }
}

void ConnectProxy::Tunnel(int client) {
  std::string head;
  char buf[16384];
  // The request head may arrive in pieces, so reading goes on until its blank line. Polling the
  // wake pipe as well keeps a silent client from blocking the destructor.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents != 0) return (void)::close(client);
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(client);
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  if (!line.starts_with("CONNECT ")) {
    SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return (void)::close(client);
  }
  {
    std::lock_guard lock(mu_);
    // The target sits between "CONNECT " (8 characters) and the next space. In "CONNECT
    // example.com:443 HTTP/1.1" that space is at 23, so 15 characters are taken:
    // "example.com:443".
    targets_.push_back(line.substr(8, line.find(' ', 8) - 8));
  }
  // The requested target is only recorded; the connection goes to the fixed local port whatever
  // the host.
  int backend = ConnectLocal(backend_port_);
  if (backend < 0 || !SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    if (backend >= 0) ::close(backend);
    return (void)::close(client);
  }
  // Bytes the client sent after the request line belong to the tunnel.
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  bool open = rest.empty() || SendAll(backend, rest);
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    // Index 0 is the client and 1 the backend, so 1 - k is the opposite side. End of stream, an
    // error or a failed send on either side ends both directions.
    for (int k = 0; k < 2 && open; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
      open = n > 0 && SendAll(fds[1 - k].fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  ::close(backend);
  ::close(client);
}

}  // namespace pelk::testing
