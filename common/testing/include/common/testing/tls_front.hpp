// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// HTTPS for a test: a TLS front on 127.0.0.1 that hands each connection's request to a plain
// loopback server and its answer back. Its certificate (for 127.0.0.1, made when the front
// starts) is written to a PEM file, which a client takes as its only trusted root (libcurl:
// CURLOPT_CAINFO; the update keeper: SSL_CERT_FILE). Needs OpenSSL (OpenSSL::SSL).
//
//   common::testing::LoopbackServer server;
//   common::testing::TlsFront https(server.port());
//   common::testing::ScopedEnv roots("SSL_CERT_FILE", https.roots().string());
//   ... GET https.url("/u.tar.gz") is answered by server's "/u.tar.gz" ...
//
// One request per connection (the loopback server closes after each answer).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/testing/loopback_listener.hpp"

namespace common::testing {

class TlsFront {
 public:
  explicit TlsFront(int backend_port)
      : backend_port_(backend_port), ctx_(make_context(roots_.path), SSL_CTX_free) {}

  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }
  std::string url(const std::string& target) const { return base() + target; }
  int port() const { return listener_.port(); }
  // The front's certificate as a PEM file: the one root a client needs to trust it.
  const std::filesystem::path& roots() const { return roots_.path; }

 private:
  struct RootsFile {
    std::filesystem::path path;
    ~RootsFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };

  template <typename T, void (*Free)(T*)>
  struct Owned {
    T* p;
    ~Owned() { Free(p); }
  };

  // A self-signed P-256 certificate for IP 127.0.0.1, valid from an hour ago for a day, written
  // to `roots`; the server context that uses it.
  static SSL_CTX* make_context(std::filesystem::path& roots) {
    // OpenSSL writes with write(): a client that hangs up must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
    Owned<X509, X509_free> cert{X509_new()};
    if (key.p == nullptr || cert.p == nullptr) throw std::runtime_error("tls front: no key");
    X509_set_version(cert.p, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.p), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.p), 86400);
    X509_set_pubkey(cert.p, key.p);
    X509_NAME* name = X509_get_subject_name(cert.p);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.p, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.p, cert.p, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr) throw std::runtime_error("tls front: extension");
      X509_add_ext(cert.p, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.p, key.p, EVP_sha256()) == 0) throw std::runtime_error("tls front: sign");

    char pattern[] = "/tmp/plovik-tls-roots-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("tls front: no roots file");
    roots = pattern;
    FILE* out = ::fdopen(fd, "w");
    PEM_write_X509(out, cert.p);
    std::fclose(out);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert.p) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.p) != 1) {
      throw std::runtime_error("tls front: no context");
    }
    return ctx;
  }

  // The request (up to the end of its head: GETs only) goes to the backend, then its answer
  // comes back until the backend closes.
  void serve(int client) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[16384];
      bool complete = false;
      while (!complete) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
        complete = head.find("\r\n\r\n") != std::string::npos;
      }
      if (complete) relay(ssl, head);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  void relay(SSL* ssl, const std::string& request) {
    const int backend = listener_.connect_to(backend_port_);
    if (backend < 0) return;
    if (LoopbackListener::send_all(backend, request)) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(backend, buf, sizeof buf, 0)) > 0;) {
        if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;  // the client went
      }
    }
    listener_.close_connection(backend);
  }

  int backend_port_;
  RootsFile roots_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
  // Last: destroyed first, so every connection has ended before the context goes.
  LoopbackListener listener_{[this](int conn) { serve(conn); }};
};

}  // namespace common::testing
