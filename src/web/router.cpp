/*
 * Maps a method and path to a handler, using an exact-path table first and a prefix tree second.
 * Add enters each route in both, and a path with "*" also gets a wildcard node. Find writes its
 * choice into the Context as pointers into the router's own storage, so the router must outlive
 * the requests and must not gain routes while they run. If the path is known but the method is
 * not, the handler becomes the 405 one; if nothing matches, the handler set by Context::Reset
 * stays.
 */
#include "web/router.h"

#include <algorithm>

#include "web/errors.h"

namespace hls::web {

namespace asio = boost::asio;

int MethodSlot(std::string_view m) {
  // Switching on the length leaves at most two comparisons. The match is case-sensitive, so "get"
  // gives -1.
  switch (m.size()) {
    case 3:
      if (m == "GET") return 2;
      if (m == "PUT") return 7;
      return -1;
    case 4:
      if (m == "HEAD") return 3;
      if (m == "POST") return 6;
      return -1;
    case 5:
      if (m == "PATCH") return 5;
      if (m == "TRACE") return 8;
      return -1;
    case 6:
      if (m == "DELETE") return 1;
      return -1;
    case 7:
      if (m == "CONNECT") return 0;
      if (m == "OPTIONS") return 4;
      return -1;
    default:
      return -1;
  }
}

const HandlerFunc& NotFoundHandler() {
  static const HandlerFunc h = [](Context&) -> asio::awaitable<Error> { co_return ErrNotFound(); };
  return h;
}

const HandlerFunc& MethodNotAllowedHandler() {
  static const HandlerFunc h = [](Context&) -> asio::awaitable<Error> { co_return ErrMethodNotAllowed(); };
  return h;
}

// One registered method is enough to make the answer 405 instead of 404.
const HandlerFunc& Router::notAllowed(const MethodHandler& mh) {
  for (const auto& ep : mh)
    if (ep) return MethodNotAllowedHandler();
  return NotFoundHandler();
}

// Returns the node whose prefixes from the root spell path, creating it if needed. With "/static/"
// in the tree, adding "/stats" shares five characters: the node shrinks to "/stat", its rest
// becomes the child "ic/", and "s" is added beside it. The split node keeps its address, so links
// to it from above stay valid.
Router::Node* Router::insertStatic(std::string_view path) {
  if (!rootUsed_) {
    rootUsed_ = true;
    root_.prefix.assign(path);
    root_.label = path.empty() ? 0 : path[0];
    return &root_;
  }
  Node* n = &root_;
  std::string_view s = path;
  for (;;) {
    size_t l = 0;
    size_t max = std::min(s.size(), n->prefix.size());
    while (l < max && s[l] == n->prefix[l]) ++l;
    if (l < n->prefix.size()) {
      // Split: a new child takes the rest of this node's prefix and all it holds.
      auto child = std::make_unique<Node>();
      child->kind = n->kind;
      child->prefix = n->prefix.substr(l);
      child->label = child->prefix[0];
      child->parent = n;
      child->staticChildren = std::move(n->staticChildren);
      // The grandchildren moved to a new owner, so their parent links must follow.
      for (auto& c : child->staticChildren) c->parent = child.get();
      child->anyChild = std::move(n->anyChild);
      if (child->anyChild) child->anyChild->parent = child.get();
      child->ppath = std::move(n->ppath);
      child->pnames = std::move(n->pnames);
      child->methodHandler = std::move(n->methodHandler);
      child->isHandler = n->isHandler;
      n->kind = Node::kStatic;
      n->prefix.resize(l);
      n->staticChildren.clear();
      n->staticChildren.push_back(std::move(child));
      n->anyChild.reset();
      n->ppath.clear();
      n->pnames.clear();
      n->methodHandler = MethodHandler{};
      n->isHandler = false;
    }
    s.remove_prefix(l);
    if (s.empty()) return n;
    Node* next = nullptr;
    // At most one child starts with a given character, because a path sharing that character
    // descends into it; search relies on this.
    for (auto& c : n->staticChildren)
      if (c->label == s[0]) {
        next = c.get();
        break;
      }
    if (next) {
      n = next;
      continue;
    }
    auto child = std::make_unique<Node>();
    child->prefix.assign(s);
    child->label = s[0];
    child->parent = n;
    Node* raw = child.get();
    n->staticChildren.push_back(std::move(child));
    return raw;
  }
}

void Router::Add(std::string_view method, std::string_view path, HandlerFunc h, int rid, size_t& maxParam) {
  int slot = MethodSlot(method);
  if (slot < 0) return;  // no slot: such a route can never match
  Endpoint ep{std::move(h), rid};
  std::vector<std::string> pnames;
  size_t star = path.find('*');
  if (star != std::string_view::npos) {
    // Everything from the first "*" on is the wildcard: the static text
    // before it gets a wildcard child that takes the rest of the path.
    Node* n = insertStatic(path.substr(0, star));
    pnames.push_back("*");
    if (!n->anyChild) {
      n->anyChild = std::make_unique<Node>();
      n->anyChild->kind = Node::kAny;
      n->anyChild->prefix = "*";
      n->anyChild->label = '*';
      n->anyChild->parent = n;
    }
    Node* any = n->anyChild.get();
    any->methodHandler[slot] = ep;
    any->isHandler = true;
    any->ppath.assign(path.substr(0, star + 1));
    any->pnames = pnames;
    maxParam = std::max(maxParam, pnames.size());
  }
  static_[std::string(path)][slot] = ep;
  Node* n = insertStatic(path);
  n->methodHandler[slot] = ep;
  n->isHandler = true;
  n->ppath.assign(path);
  n->pnames = std::move(pnames);
}

bool Router::search(const Node* n, std::string_view rest, int slot, Context& c, const Node*& first) const {
  if (rest.size() < n->prefix.size() || rest.compare(0, n->prefix.size(), n->prefix) != 0) return false;
  rest.remove_prefix(n->prefix.size());
  if (rest.empty() && n->isHandler) {
    if (!first) first = n;
    if (slot >= 0 && n->methodHandler[slot]) {
      const Endpoint& ep = n->methodHandler[slot];
      c.handler = &ep.handler;
      c.rid = ep.rid;
      c.SetPath(n->ppath);
      c.pnames = &n->pnames;
      return true;
    }
  }
  if (!rest.empty()) {
    for (const auto& child : n->staticChildren) {
      if (child->label == rest[0]) {
        if (search(child.get(), rest, slot, c, first)) return true;
        break;
      }
    }
  }
  if (const Node* any = n->anyChild.get()) {
    size_t idx = any->pnames.empty() ? 0 : any->pnames.size() - 1;
    // A context built with too few value slots skips the wildcard rather than write out of range.
    if (any->isHandler && idx < c.pvalues.size()) {
      if (!first) first = any;
      if (slot >= 0 && any->methodHandler[slot]) {
        const Endpoint& ep = any->methodHandler[slot];
        c.pvalues[idx].assign(rest);
        c.handler = &ep.handler;
        c.rid = ep.rid;
        c.SetPath(any->ppath);
        c.pnames = &any->pnames;
        return true;
      }
    }
  }
  return false;
}

void Router::Find(std::string_view method, std::string_view path, Context& c) const {
  c.SetPath(path);
  int slot = MethodSlot(method);
  if (!static_.empty()) {
    auto it = static_.find(path);
    if (it != static_.end()) {
      if (slot >= 0 && it->second[slot]) {
        c.handler = &it->second[slot].handler;
        c.rid = it->second[slot].rid;
      } else {
        c.handler = &notAllowed(it->second);
      }
      return;
    }
  }
  if (!rootUsed_) return;
  const Node* first = nullptr;
  if (search(&root_, path, slot, c, first)) return;
  if (first) {
    // The path fitted but the method did not, so the context still reports the route's pattern and
    // names; the parameter values are not filled in.
    c.handler = &notAllowed(first->methodHandler);
    c.SetPath(first->ppath);
    c.pnames = &first->pnames;
  }
}

}  // namespace hls::web
