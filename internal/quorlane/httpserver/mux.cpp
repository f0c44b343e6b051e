/*
 * Routes requests to handlers through a tree with one level per path segment. Handle parses a
 * "METHOD /path" pattern, grows the tree along it and stores the route under its method at the
 * last node. Find unescapes the request's segments and searches that tree; Serve turns the match
 * into a handler call, a 405 or a 404. Handle changes the tree without a lock while Find only
 * reads it, so registration must be finished before threads serve requests.
 */
#include "internal/quorlane/httpserver/mux.h"

#include <algorithm>
#include <map>
#include <set>

namespace vl::httpserver {

// A wildcard's name is kept in the Route, not here, so "GET /a/{id}" and "POST /a/{x}" share one
// node, and "GET /a/{id}" and "GET /a/{x}" clash as duplicates. `methods` is filled only where a
// pattern ends.
struct ServeMux::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> methods;
};

namespace {

// Gives at least one segment: "/" yields {""} and "/a/" yields {"a", ""}, so a trailing slash
// makes a different path. The views point into `path`, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

ServeMux::ServeMux() : root_(std::make_unique<Node>()) {}
ServeMux::~ServeMux() = default;

Status ServeMux::Handle(std::string_view pattern, Handler handler) {
  auto blank = pattern.find(' ');
  if (blank == std::string_view::npos) return Failf("pattern \"{}\" has no method", pattern);
  std::string_view method = pattern.substr(0, blank);
  std::string_view path = pattern.substr(blank + 1);
  if (!validMethod(method)) return Failf("pattern \"{}\": bad method", pattern);
  if (path.empty() || path.front() != '/')
    return Failf("pattern \"{}\": path must be absolute", pattern);
  auto route = std::make_shared<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  Node* node = root_.get();
  auto segs = splitPath(path);
  // Nodes made before a later segment is refused stay in the tree, but without methods they match
  // nothing.
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string name(s.substr(1, s.size() - 2));
      if (name.empty()) return Failf("pattern \"{}\": empty wildcard", pattern);
      // The index is the segment's position: "/users/{id}" stores (1, "id"), and Serve later reads
      // segment 1 of the match.
      route->wildcards.emplace_back(i, name);
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
    } else {
      if (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos)
        return Failf("pattern \"{}\": bad wildcard segment", pattern);
      auto it = node->literals.find(s);
      if (it == node->literals.end())
        it = node->literals.emplace(std::string(s), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->methods.contains(method)) return Failf("pattern \"{}\" is registered already", pattern);
  node->methods.emplace(std::string(method), std::move(route));
  patterns_.emplace_back(pattern);
  return Ok();
}

ServeMux::Match ServeMux::Find(const Request& r) const {
  Match m;
  for (auto s : splitPath(r.path)) {
    // Unescaping comes after splitting, so "/a%2Fb" stays one segment, "a/b". A malformed escape
    // returns an empty match, which Serve answers with 404.
    auto u = Unescape(s, false);
    if (!u) return m;
    m.segments.push_back(std::move(*u));
  }
  const std::string& method = r.method;
  std::shared_ptr<const Route> found;
  bool any_path = false;
  // Depth-first, literal before wildcard, so the first route found is the most
  // specific one; the methods of every fitting node make up Allow.
  auto walk = [&](auto&& self, const Node* n, size_t depth) -> void {
    if (found) return;
    if (depth == m.segments.size()) {
      if (n->methods.empty()) return;
      any_path = true;
      auto it = n->methods.find(method);
      // HEAD falls back to the GET route only where no HEAD route is registered at this node.
      if (it == n->methods.end() && method == "HEAD") it = n->methods.find("GET");
      if (it != n->methods.end()) {
        found = it->second;
        return;
      }
      // A node that lacks the method does not end the search. With "GET /a/b" and "POST /a/{x}", a
      // POST to /a/b still reaches the second, and a DELETE collects GET, HEAD and POST.
      for (const auto& [meth, route] : n->methods) {
        m.allowed.insert(meth);
        if (meth == "GET") m.allowed.insert("HEAD");
      }
      return;
    }
    const std::string& seg = m.segments[depth];
    if (auto it = n->literals.find(seg); it != n->literals.end())
      self(self, it->second.get(), depth + 1);
    // An empty segment never fills a wildcard, so "/users/" does not match "/users/{id}".
    if (!seg.empty() && n->wildcard) self(self, n->wildcard.get(), depth + 1);
  };
  walk(walk, root_.get(), 0);
  m.route = found;
  m.path_ok = any_path;
  return m;
}

void ServeMux::Serve(Request& r, Response& w) const {
  Serve(r, w, Find(r));
}

// `m` must be what Find returned for this request, because the wildcard values are taken from its
// segments by position.
void ServeMux::Serve(Request& r, Response& w, const Match& m) const {
  if (!m.route) {
    if (m.path_ok && !m.allowed.empty()) {
      std::string allow;
      for (const auto& meth : m.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += meth;
      }
      w.headers.Set("Allow", allow);
      Error(w, "Method Not Allowed", 405);
      return;
    }
    Error(w, "404 page not found", 404);
    return;
  }
  r.pattern = m.route->pattern;
  r.path_values.clear();
  for (const auto& [pos, name] : m.route->wildcards)
    r.path_values.emplace_back(name, m.segments[pos]);
  m.route->handler(r, w);
}

std::vector<std::string> ServeMux::Patterns() const {
  return patterns_;
}

}  // namespace vl::httpserver
