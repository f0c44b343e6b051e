#pragma once
// Method-and-path routing with one-segment wildcards:
//   mux.Handle("GET /api/servers/{id}", h);
// A pattern matches a path with exactly its number of segments; a literal
// segment wins over a wildcard where both fit; a GET pattern also serves HEAD.
// No pattern for the path: 404 "404 page not found"; patterns for the path under
// other methods only: 405 "Method Not Allowed" with Allow listing them.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/httpserver/http.h"

namespace vl::httpserver {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Fails on a malformed pattern or one registered already.
  Status Handle(std::string_view pattern, Handler handler);

  struct Node;
  struct Route {
    std::string pattern;
    Handler handler;
    // Segment position and name of each wildcard.
    std::vector<std::pair<size_t, std::string>> wildcards;
  };
  // What serves a request: its route (none for a 404 or 405 answer), the
  // unescaped segments of its path, and the methods of the path otherwise.
  struct Match {
    std::shared_ptr<const Route> route;
    std::vector<std::string> segments;
    std::set<std::string> allowed;  // when no route fits the method
    bool path_ok = false;
  };

  // The match that would serve the request (no route when the answer would
  // be 404 or 405), for a layer that looks at it before serving it.
  Match Find(const Request& r) const;

  // Matches again, records the pattern and the wildcard values on the request
  // and calls the handler (or answers 404/405).
  void Serve(Request& r, Response& w) const;
  // The same with a match Find made for this request.
  void Serve(Request& r, Response& w, const Match& m) const;

  // Registered patterns in registration order.
  std::vector<std::string> Patterns() const;

 private:
  std::unique_ptr<Node> root_;
  std::vector<std::string> patterns_;
};

}  // namespace vl::httpserver
