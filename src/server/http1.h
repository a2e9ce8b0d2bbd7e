// The HTTP/1.1 connection loop, for plain and TLS streams.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/engine.h"
#include "server/tls_stream.h"

namespace hls::server {

// How a graceful stop reaches one connection. Touched only on the
// connection's own event loop: the engine posts its changes there.
struct ConnDrain {
  bool draining = false;  // take no new request; end once the running ones are answered
  bool busy = false;      // HTTP/1.1: a request is being answered
  // Ends the connection's wait for its next request (HTTP/1.1), or sends
  // GOAWAY (HTTP/2). Set by the connection loop while it applies.
  std::function<void()> wake;
};

// Told of a fault (an exception nobody expected) that ended a connection.
using ConnFault = std::function<void(std::exception_ptr)>;

struct ConnSettings {
  const Config* config;
  const ServeFn* serve;
  ConnDrain* drain = nullptr;        // optional
  const ConnFault* fault = nullptr;  // optional (plain TCP: its coroutines' faults)
};

// Serves a plain-TCP connection on its socket's loop, and returns at once.
// Between requests no coroutine runs for it and it holds no request state:
// a connection waiting for its next request is its socket and one record,
// with a read pending that holds no buffer. hold is what the caller keeps
// for as long as the connection lives (its registration for graceful
// stops, its per-address slot, its gauge), released when it ends; s.drain
// and s.fault, when set, must live as long.
void ServeHTTP1(boost::asio::ip::tcp::socket sock, ConnSettings s, std::string remoteAddr,
                std::shared_ptr<void> hold);
// Serves a TLS connection until it ends.
boost::asio::awaitable<void> ServeHTTP1(TlsStream& stream, ConnSettings s, std::string remoteAddr);
// Plain connections that wait for their next request within their serving
// coroutine, which then goes on when the bytes arrive (fewer instructions
// per request than starting a new one, but the coroutine's frames stay:
// about 1.5 KiB a connection), at most so many in the whole process; the
// rest wait holding only their record. The engine gives each loop its
// share (SetHTTP1KeptWaits, on the loop's thread); a thread that sets none
// lets kKeptWaits.
inline constexpr size_t kKeptWaits = 256;
void SetHTTP1KeptWaits(size_t n);
// Frees the spare request states the calling thread's loop keeps for
// HTTP/1.1 connections to come; the engine calls it when the loop's last
// connection has closed, so that an idle relay gives that memory back.
void ReleaseHTTP1Spares();

}  // namespace hls::server
