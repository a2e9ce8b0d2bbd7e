// The radix router: static path prefixes in a tree, a trailing "*" wildcard
// that takes the rest of the path, and an exact-path table consulted first.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/context.h"

namespace hls::web {

struct Route {
  std::string Host;
  std::string Method;
  std::string Path;
  HandlerFunc Handler;  // the built chain, set by Run
  std::string Name;
  std::vector<std::string> Params;
  std::string Prefix;
  std::unordered_map<std::string, std::string> Meta;
  HandlerFunc handler;                      // as given
  std::vector<MiddlewareFunc> middlewares;  // as given, outermost first
};

struct Endpoint {
  HandlerFunc handler;
  int rid = -1;
  explicit operator bool() const { return static_cast<bool>(handler); }
};

// connect, delete, get, head, options, patch, post, put, trace
using MethodHandler = std::array<Endpoint, 9>;
// Slot of an upper-case method name, -1 for any other text.
int MethodSlot(std::string_view method);

class Router {
 public:
  struct Node {
    enum Kind { kStatic, kAny } kind = kStatic;
    char label = 0;
    std::string prefix;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> staticChildren;
    std::unique_ptr<Node> anyChild;
    std::string ppath;
    std::vector<std::string> pnames;
    MethodHandler methodHandler;
    bool isHandler = false;
  };

  // Inserts a route path for method. Returns the number of parameters.
  void Add(std::string_view method, std::string_view path, HandlerFunc h, int rid, size_t& maxParam);
  // Looks the request up and leaves the decision in the context: its
  // handler, route position, path and parameters.
  void Find(std::string_view method, std::string_view path, Context& c) const;

  std::vector<Route> routes;
  std::unordered_map<std::string, std::vector<int>> nroute;

 private:
  Node* insertStatic(std::string_view path);
  bool search(const Node* n, std::string_view rest, int slot, Context& c, const Node*& first) const;
  static const HandlerFunc& notAllowed(const MethodHandler& mh);

  Node root_;
  bool rootUsed_ = false;
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, MethodHandler, SvHash, std::equal_to<>> static_;
};

// Handlers that answer with the framework's error values.
const HandlerFunc& NotFoundHandler();
const HandlerFunc& MethodNotAllowedHandler();

}  // namespace hls::web
