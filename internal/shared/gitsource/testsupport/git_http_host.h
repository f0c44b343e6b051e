#pragma once
// Test support: bare Git repositories served over smart HTTP by
// `git http-backend` behind a small CGI host of ours on a local address, with
// optional Basic authentication, and helpers that build repositories with the
// `git` CLI. The host also plays a remote that stalls or redirects.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::gitsource::testsupport {

struct GitHttpHostOptions {
  // The directory whose bare repositories are served ("/<name>.git").
  std::string project_root;
  // Basic authentication is required when username is not empty.
  std::string username;
  std::string password;
  // The address to listen on; port 0 picks a free one.
  std::string bind = "127.0.0.1";
  int port = 0;
  // HTTPS with this certificate chain and key (PEM files) when both are set.
  std::string cert_file;
  std::string key_file;
};

class GitHttpHost {
 public:
  enum class Mode {
    Serve,     // git http-backend answers
    Stall,     // the request is read, then nothing is ever answered
    Redirect,  // every request gets a 302 to the same path under /moved
    Plain,     // every request gets 200 with a text/plain body (no Git server)
  };

  static Result<std::unique_ptr<GitHttpHost>> Start(GitHttpHostOptions opts);
  ~GitHttpHost();
  GitHttpHost(const GitHttpHost&) = delete;
  GitHttpHost& operator=(const GitHttpHost&) = delete;

  int Port() const { return port_; }
  // "http://<bind>:<port>/<name>" ("https://" when serving TLS)
  std::string URL(std::string_view name) const;
  void SetMode(Mode m) { mode_ = m; }
  // Requests received so far (any method, answered or not).
  int Requests() const { return requests_; }
  // Requests whose body came chunked.
  int ChunkedRequests() const { return chunked_requests_; }

 private:
  explicit GitHttpHost(GitHttpHostOptions opts) : opts_(std::move(opts)) {}
  void acceptLoop();
  void handle(int fd);
  void stop();

  GitHttpHostOptions opts_;
  void* tls_ = nullptr;  // SSL_CTX, kept out of this header
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::Serve};
  std::atomic<int> requests_{0};
  std::atomic<int> chunked_requests_{0};
  std::pair<Context, CancelFunc> life_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> finished_;
  std::vector<int> open_fds_;
};

// Runs `git` with a fixed identity and no user or system configuration; the
// trimmed standard output, or an error with git's message.
Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

// Runs a shell script with the same environment as Git (for fixtures that take
// many git commands at once).
Result<std::string> GitScript(const std::string& dir, const std::string& script);

// Makes a bare repository `<root>/<name>.git` holding a linear history of
// `commits` commits on `branch`, written by `git fast-import`: commit i sets
// "file.txt" to "i\n", and every tenth commit also changes "other.txt".
// Returns the head commit.
Result<std::string> MakeLinearRepo(const std::string& root, const std::string& name,
                                   const std::string& branch, int commits);

// A fresh temporary directory removed with this object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vl::gitsource::testsupport
