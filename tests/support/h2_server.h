// Test scaffolding on the server side: a throw-away self-signed certificate,
// a TLS listener on 127.0.0.1 that selects "h2" by ALPN and hands every
// connection to ServeHTTP2, and small process helpers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "server/h2_session.h"
#include "server/http.h"

namespace h2test {

// A temporary directory with cert.pem and key.pem (made by the openssl CLI),
// removed on destruction.
class CertDir {
 public:
  CertDir();
  ~CertDir();
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

class Server {
 public:
  // One thread serves every connection, as one of the engine's loops does;
  // without opts.logger the session reports to the default logger's "orvo".
  Server(const CertDir& cert, hls::server::ServeFn serve, hls::server::H2Options opts = {});
  ~Server();
  int port() const;
  // TLS connections accepted and not yet finished (ServeHTTP2 returned).
  int connections() const;
  std::string url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Open file descriptors of this process.
int CountFds();
// Runs a shell command, returns its standard output; *status gets the exit status.
std::string Run(const std::string& cmd, int* status = nullptr);
// Polls cond every few milliseconds until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

}  // namespace h2test
