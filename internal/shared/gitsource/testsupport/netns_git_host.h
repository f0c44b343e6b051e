#pragma once
// Test support: a Git host over smart HTTP (GitHttpHost) inside a network
// namespace of the test's own, reached from the test's namespace over a veth
// pair on a private /30 (10.213.N.1 here, 10.213.N.2 in the namespace). A
// server whose repository URL guard refuses loopback accepts it; no traffic
// leaves the pair. Everything is removed with the object.
//
//   auto host = NamespacedGitHost::Shared();       // one per test binary
//   auto head = (*host)->CreateRepo("shop", "main", {{"compose.yaml", "..."}});
//   std::string url = (*host)->URL("shop");       // http://10.213.N.2:PORT/shop.git
//   auto next = (*host)->Commit("shop", "main", {{"compose.yaml", "..."}}, "bump");

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"

namespace vl::gitsource::testsupport {

class NamespacedGitHost {
 public:
  struct Options {
    // Basic authentication is required when username is not empty.
    std::string username;
    std::string password;
  };
  // Needs CAP_NET_ADMIN (ip netns); fails with the reason otherwise.
  static Result<std::unique_ptr<NamespacedGitHost>> Start(Options opts);
  static Result<std::unique_ptr<NamespacedGitHost>> Start() { return Start(Options{}); }
  // The host every test of this binary shares, started on first use and
  // removed when the binary exits.
  static Result<NamespacedGitHost*> Shared();
  ~NamespacedGitHost();
  NamespacedGitHost(const NamespacedGitHost&) = delete;
  NamespacedGitHost& operator=(const NamespacedGitHost&) = delete;

  // "http://10.213.N.2:PORT/<name>.git"
  std::string URL(std::string_view name) const;
  // The address the host listens on inside the namespace.
  const std::string& Address() const { return address_; }
  GitHttpHost& Host() { return *host_; }

  // Makes the bare repository "<name>.git" with one commit on `branch`
  // holding `files` (path -> content); the commit id.
  Result<std::string> CreateRepo(const std::string& name, const std::string& branch,
                                 const std::map<std::string, std::string>& files);
  // One more commit on `branch` of an existing repository, pushed to it:
  // writes `files` (an empty content removes the file); the commit id.
  Result<std::string> Commit(const std::string& name, const std::string& branch,
                             const std::map<std::string, std::string>& files,
                             const std::string& message);
  // A lightweight tag at the head of `branch`.
  Status Tag(const std::string& name, const std::string& branch, const std::string& tag);

 private:
  NamespacedGitHost() = default;
  std::string ns_, veth_, address_, root_;
  std::unique_ptr<TempDir> tmp_;
  std::unique_ptr<GitHttpHost> host_;
  bool nsAdded_ = false, vethAdded_ = false;
};

}  // namespace vl::gitsource::testsupport
