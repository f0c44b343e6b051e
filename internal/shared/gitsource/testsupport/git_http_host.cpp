/*
 * Runs a small HTTP/1.1 server that hands Git requests to `git http-backend` as CGI, and builds
 * repositories by running git as a child process. An acceptor thread gives each accepted
 * connection a worker thread, which reads one request, answers it according to the current mode
 * and closes the socket. Acceptor, workers and shutdown share the thread list, the finished ids
 * and the open descriptors under one mutex. Shutdown depends on its order: cancel, wake and join
 * the acceptor, shut the sockets down, join the workers, and only then close the listening
 * descriptors. The backend and the repository helpers use the same fixed Git environment.
 */
#include "internal/shared/gitsource/testsupport/git_http_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "internal/shared/process/process.h"
#include "internal/shared/text/base64.h"

namespace vl::gitsource::testsupport {
namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 64 << 20;
// Bounds one wait for more bytes, not the whole request: a peer that keeps sending a little is not
// cut off.
constexpr int kIoTimeoutMs = 10000;
constexpr size_t kMaxConnections = 64;

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The '\r' is stripped at the end only; handle relies on this when it splits the CGI headers at
  // '\n'.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// A borrowed view of the connection: the worker closes `fd` and handle frees `ssl`. A null `ssl`
// means plain TCP.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

// Reads more bytes into `buf`; false on end, error or time-out.
bool readMore(Conn& c, std::string& buf) {
  // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling while
  // some are pending could wait out the whole time-out for data already here.
  if (!c.ssl || SSL_pending(c.ssl) == 0) {
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return false;
  }
  char tmp[16384];
  ssize_t n = c.ssl ? SSL_read(c.ssl, tmp, sizeof tmp) : ::read(c.fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

// A write may take only part of the data, so the loop drops what was sent and goes on.
// MSG_NOSIGNAL turns a closed peer into an error return; SSL_write has no such flag, and the
// worker's signal mask covers that case.
bool writeAll(Conn& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = c.ssl ? SSL_write(c.ssl, data.data(), static_cast<int>(data.size()))
                      : ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Reads one request; the body is de-chunked when sent chunked.
bool readRequest(Conn& fd, Request& req) {
  std::string buf;
  size_t end;
  // Reads arrive in arbitrary pieces, so the end of the headers is searched for again after each
  // one. Whatever came after it is the start of the body and is kept in `rest`.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !readMore(fd, buf)) return false;
  }
  std::string head = buf.substr(0, end);
  std::string rest = buf.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  // Testing after both searches is enough: if the first space is missing, sp1 + 1 wraps to 0 and
  // the second search finds nothing either.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = first.substr(0, sp1);
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  // Without header lines `line_end` is npos; starting at the end then skips the loop.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lower case because HTTP header names ignore case. When a header is
    // repeated, the last value wins.
    req.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
  }
  // Indexing the map adds an empty value for a missing header, so absence simply compares unequal.
  if (lower(req.headers["transfer-encoding"]) == "chunked") {
    std::string& in = rest;
    size_t at = 0;
    // Each round reads a hexadecimal size line, then that many bytes and their CRLF. For
    // "5\r\nhello\r\n0\r\n\r\n" the first size ends at 1, `at` becomes 3, ten bytes are awaited
    // and "hello" is appended; `at` is then 10, where the size 0 ends the loop.
    for (;;) {
      size_t le;
      while ((le = in.find("\r\n", at)) == std::string::npos) {
        if (in.size() > kMaxBody || !readMore(fd, in)) return false;
      }
      size_t len = std::strtoul(in.substr(at, le - at).c_str(), nullptr, 16);
      // The size is limited before it is added to `at`, so the sum below cannot overflow.
      if (len > kMaxBody || req.body.size() + len > kMaxBody) return false;
      at = le + 2;
      while (in.size() < at + len + 2) {
        if (!readMore(fd, in)) return false;
      }
      req.body.append(in, at, len);
      at += len + 2;
      if (len == 0) break;
    }
  } else if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    size_t len = std::strtoul(it->second.c_str(), nullptr, 10);
    if (len > kMaxBody) return false;
    while (rest.size() < len) {
      if (!readMore(fd, rest)) return false;
    }
    // Bytes past the declared length are dropped, as a connection carries a single request.
    req.body = rest.substr(0, len);
  }
  return true;
}

// Keeps the machine's own Git configuration out and fixes the identity, which commit hashes depend
// on. With prompts off, git fails on missing credentials instead of waiting at a terminal.
std::vector<std::pair<std::string, std::string>> gitEnv(const std::string& home) {
  return {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"HOME", home},
      {"GIT_AUTHOR_NAME", "Ada Lovelace"},
      {"GIT_AUTHOR_EMAIL", "ada@example.com"},
      {"GIT_COMMITTER_NAME", "Ada Lovelace"},
      {"GIT_COMMITTER_EMAIL", "ada@example.com"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"LC_ALL", "C"},
  };
}

std::string trimOutput(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<GitHttpHost>> GitHttpHost::Start(GitHttpHostOptions opts) {
  std::unique_ptr<GitHttpHost> h(new GitHttpHost(std::move(opts)));
  // Must come before the first failure return: destroying the half-built host runs stop(), which
  // calls the cancel function without a check. The -1 descriptors and the joinable() test cover
  // the parts not yet set up.
  h->life_ = Context::WithCancel(Context::Background());
  if (!h->opts_.cert_file.empty() && !h->opts_.key_file.empty()) {
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    if (!tls) return Failf("SSL_CTX_new failed");
    h->tls_ = tls;
    if (SSL_CTX_use_certificate_chain_file(tls, h->opts_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, h->opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Failf("failed to load the TLS certificate or key");
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(h->opts_.port));
  if (inet_pton(AF_INET, h->opts_.bind.c_str(), &addr.sin_addr) != 1)
    return Failf("bad bind address");
  h->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h->listen_fd_ < 0) return Failf("socket: {}", strerror(errno));
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(h->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(h->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Failf("bind {}: {}", h->opts_.bind, strerror(errno));
  }
  if (listen(h->listen_fd_, 64) < 0) return Failf("listen: {}", strerror(errno));
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind, so the real number is read back for URL() and
  // Port().
  getsockname(h->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  h->port_ = ntohs(addr.sin_port);
  if (pipe2(h->wake_, O_CLOEXEC) < 0) return Failf("pipe: {}", strerror(errno));
  // Started last, because the loop reads the descriptors and options without a lock. The raw
  // pointer stays valid when the unique_ptr is moved to the caller, as the host itself does not
  // move.
  h->acceptor_ = std::thread([p = h.get()] { p->acceptLoop(); });
  return h;
}

GitHttpHost::~GitHttpHost() {
  stop();
}

void GitHttpHost::stop() {
  life_.second();
  if (wake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  // Once the acceptor has ended, no new worker can be added after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutdown makes blocked reads and writes return but leaves the descriptor number taken; the
    // worker still uses it and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined outside the lock, since each worker takes mu_ on its way out and would otherwise
  // deadlock with this thread.
  for (auto& t : workers) t.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // With the descriptors reset, a second call closes nothing twice.
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

std::string GitHttpHost::URL(std::string_view name) const {
  return fmt::format("{}://{}:{}/{}", tls_ ? "https" : "http", opts_.bind, port_, name);
}

void GitHttpHost::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so a stop wins over a connection that is waiting at the same
    // moment.
    if (p[1].revents) return;
    // Close-on-exec keeps the socket out of the git children; an inherited copy would hold the
    // connection open after the worker closes its own.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Headers and body go out in separate writes; without this, Nagle and the
    // peer's delayed ACK add 40 ms to every response.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Reap the workers that are done, so a long benchmark does not pile up threads.
    for (auto id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != workers_.end()) {
        // A worker adds its id while holding mu_, so once this thread has the lock that worker no
        // longer needs it, and the join cannot deadlock.
        it->join();
        workers_.erase(it);
      }
    }
    finished_.clear();
    // Over the limit, the connection is closed without any response.
    if (open_fds_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      // OpenSSL writes with write(): a peer that hangs up mid-handshake must
      // give this thread EPIPE, not kill the process with SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      handle(fd);
      std::lock_guard l(mu_);
      // Leaving the list and closing happen under one lock, so stop() can't shut down a number the
      // system has meanwhile given to another connection.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
      finished_.push_back(std::this_thread::get_id());
    });
  }
}

void GitHttpHost::handle(int fd) {
  Conn c{fd, nullptr};
  // SSL_set_fd does not hand over the socket, so freeing this leaves `fd` open for the worker to
  // close.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_)));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    c.ssl = ssl.get();
  }
  Request req;
  if (!readRequest(c, req)) return;
  // Counted once a request has been read in full and before the mode is looked at, so stalled,
  // redirected and unauthorized requests count, but failed handshakes do not.
  ++requests_;
  if (lower(req.headers["transfer-encoding"]) == "chunked") ++chunked_requests_;
  const Context& ctx = life_.first;
  Mode mode = mode_;
  if (mode == Mode::Stall) {
    ctx.Wait();
    return;
  }
  if (mode == Mode::Redirect) {
    // "/app.git/info/refs" with the query "a=b" is sent to "/moved/app.git/info/refs?a=b"; the
    // question mark is left out when there is no query.
    std::string loc = fmt::format("http://{}:{}/moved{}{}{}", opts_.bind, port_, req.path,
                                  req.query.empty() ? "" : "?", req.query);
    writeAll(
        c,
        fmt::format(
            "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            loc));
    return;
  }
  if (mode == Mode::Plain) {
    writeAll(c,
             "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: "
             "close\r\n\r\nhello\n");
    return;
  }
  std::string user;
  if (!opts_.username.empty()) {
    bool ok = false;
    const std::string& auth = req.headers["authorization"];
    if (auth.rfind("Basic ", 0) == 0) {
      auto dec = Base64Decode(std::string_view(auth).substr(6));
      // The decoded value is compared as a whole, so a colon inside the password needs no special
      // handling.
      ok = dec && *dec == opts_.username + ":" + opts_.password;
    }
    if (!ok) {
      writeAll(c,
               "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
               "realm=\"git\"\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
      return;
    }
    user = opts_.username;
  }
  ProcessOptions po;
  po.argv = {"git", "http-backend"};
  po.extra_env = gitEnv(opts_.project_root);
  auto add = [&](std::string k, std::string v) {
    po.extra_env.emplace_back(std::move(k), std::move(v));
  };
  add("GIT_PROJECT_ROOT", opts_.project_root);
  add("GIT_HTTP_EXPORT_ALL", "1");
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("SERVER_PROTOCOL", "HTTP/1.1");
  add("REQUEST_METHOD", req.method);
  add("PATH_INFO", req.path);
  add("QUERY_STRING", req.query);
  add("REMOTE_ADDR", "127.0.0.1");
  add("REMOTE_USER", user);
  add("CONTENT_TYPE", req.headers["content-type"]);
  // This is the size after de-chunking: the backend gets the body on standard input and has no
  // chunk framing to find its end by.
  add("CONTENT_LENGTH", std::to_string(req.body.size()));
  // A compressed body is passed on as it came; this variable tells the backend to inflate it.
  add("HTTP_CONTENT_ENCODING", req.headers["content-encoding"]);
  add("HTTP_GIT_PROTOCOL", req.headers["git-protocol"]);
  po.stdin_data = req.body;
  po.max_output = 512u << 20;
  auto r = RunProcess(ctx, po);
  // Cut-off output would go out as a complete response with a matching length, so it becomes a 500
  // instead.
  if (!r || r->stdout_truncated) {
    writeAll(
        c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string& out = r->stdout_data;
  size_t sep = out.find("\r\n\r\n");
  size_t skip = 4;
  // CGI headers may end in CRLF or bare LF blank lines. The earlier match is taken, because the
  // body is binary and may contain the other sequence by chance.
  if (size_t alt = out.find("\n\n");
      alt != std::string::npos && (sep == std::string::npos || alt < sep)) {
    sep = alt;
    skip = 2;
  }
  if (sep == std::string::npos) {
    writeAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string status = "200 OK";
  std::string headers;
  std::string_view head(out.data(), sep);
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string line = trim(head.substr(0, nl));
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.empty()) continue;
    // CGI passes the status as a header: "Status: 404 Not Found" moves into the response line and
    // is not forwarded. Without it the answer stays 200 OK.
    if (lower(line.substr(0, 7)) == "status:") {
      status = trim(std::string_view(line).substr(7));
    } else {
      headers += line + "\r\n";
    }
  }
  std::string_view body(out.data() + sep + skip, out.size() - sep - skip);
  writeAll(c, fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                          status, headers, body.size()));
  writeAll(c, body);
}

Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  ProcessOptions po;
  po.argv = {"git"};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.cwd = dir;
  po.extra_env = gitEnv(dir);
  // The caller's variables go in after the fixed ones.
  for (const auto& [k, v] : env) po.extra_env.emplace_back(k, v);
  po.max_output = 64u << 20;
  auto r = RunProcess(Context::Background(), po);
  if (!r) return Fail(r.error());
  if (auto st = CheckExit(*r, "git " + (args.empty() ? std::string() : args[0])); !st)
    return Fail(st.error());
  return trimOutput(r->stdout_data);
}

Result<std::string> GitScript(const std::string& dir, const std::string& script) {
  ProcessOptions po;
  // With -e the shell stops at the first failing command, so a half-built fixture comes back as an
  // error.
  po.argv = {"sh", "-ec", script};
  po.cwd = dir;
  po.extra_env = gitEnv(dir);
  po.max_output = 64u << 20;
  auto r = RunProcess(Context::Background(), po);
  if (!r) return Fail(r.error());
  if (auto st = CheckExit(*r, "script"); !st) return Fail(st.error());
  return trimOutput(r->stdout_data);
}

Result<std::string> MakeLinearRepo(const std::string& root, const std::string& name,
                                   const std::string& branch, int commits) {
  std::string dir = root + "/" + name + ".git";
  if (auto r = Git(root, {"init", "-q", "--bare", "-b", branch, dir}); !r) return Fail(r.error());
  std::string stream;
  stream.reserve(static_cast<size_t>(commits) * 160);
  const long base = 1765000000;
  // Commit 3, for example, gets mark :3, a time 180 seconds after `base`, the 9-byte message
  // "commit 3\n", the parent :2 and the 2-byte content "3\n". Fixed times and identity give the
  // same hashes on each run.
  for (int i = 1; i <= commits; ++i) {
    std::string msg = fmt::format("commit {}\n", i);
    std::string data = fmt::format("{}\n", i);
    stream += fmt::format("commit refs/heads/{}\nmark :{}\n", branch, i);
    stream += fmt::format("author Ada Lovelace <ada@example.com> {} +0000\n", base + i * 60);
    stream += fmt::format("committer Ada Lovelace <ada@example.com> {} +0000\n", base + i * 60);
    stream += fmt::format("data {}\n{}", msg.size(), msg);
    // The first commit has no parent, which makes it the root of the history.
    if (i > 1) stream += fmt::format("from :{}\n", i - 1);
    stream += fmt::format("M 100644 inline file.txt\ndata {}\n{}\n", data.size(), data);
    // True for commits 1, 11, 21 and so on, so other.txt exists from the first commit.
    if (i % 10 == 1)
      stream += fmt::format("M 100644 inline other.txt\ndata {}\n{}\n", data.size(), data);
  }
  ProcessOptions po;
  po.argv = {"git", "fast-import", "--quiet"};
  po.cwd = dir;
  po.extra_env = gitEnv(root);
  po.stdin_data = std::move(stream);
  auto r = RunProcess(Context::Background(), po);
  if (!r) return Fail(r.error());
  if (auto st = CheckExit(*r, "git fast-import"); !st) return Fail(st.error());
  // With `commits` at 0 the branch is never created, and this lookup returns the error.
  return Git(dir, {"rev-parse", "refs/heads/" + branch});
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-gittest-XXXXXX").string();
  // On failure the path stays empty; users have to check for that, and the destructor then removes
  // nothing.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vl::gitsource::testsupport
