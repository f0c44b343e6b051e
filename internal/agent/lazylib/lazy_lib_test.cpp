// The agent's libcurl and libgit2 loaded at first use: neither is mapped
// before, every kind of argument reaches libcurl as the agent's transfers pass
// it, and the calls of an image build's checkout (open, fetch, look up, check
// out) reach libgit2.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <git2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/shared/testsupport/tempdir.h"

namespace {

// Whether a file whose name holds `lib` is mapped into this process.
bool mapped(const char* lib) {
  // The path stands at the end of a mapping's line, so a part of the file name such as "libcurl"
  // is enough and the version suffix does not matter.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(lib) != std::string::npos) return true;
  return false;
}

// One HTTP exchange on loopback: answers 201 with the request line, the
// X-Probe header and the body the client sent.
class EchoServer {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads it back with getsockname. The
  // socket listens before the thread starts, so a client may connect before serve reaches accept4.
  // On failure the port stays 0 and no thread runs, which the test checks through Port().
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes an accept4 that no client ever answered, so the join
  // can end. The descriptor is closed only after the join, so serve cannot be left using a number
  // the system has given out again.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  // Runs on the server's thread and handles one connection, then returns; a second transfer needs
  // a new EchoServer.
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    size_t end = std::string::npos, want = 0;
    // Reads until the headers and the announced body are complete, since TCP may split them
    // anywhere. The header end is searched for until found and the length is then parsed once; a
    // read of 0 or an error ends the loop with what has arrived.
    for (;;) {
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        // The searched text is 16 characters long, so the number starts at offset 16, and stoul
        // stops at the carriage return after it. Without the header no body is awaited.
        auto at = in.find("Content-Length: ");
        want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      }
      // The 4 is the blank line's "\r\n\r\n": with headers ending at offset 150 and a body of 5004
      // bytes, reading stops once 5158 bytes are in.
      if (end != std::string::npos && in.size() >= end + 4 + want) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string probe;
    // The header name with its colon and space takes 9 characters; the slice runs from there to
    // the line's end, so "X-Probe: lazy" gives "lazy".
    if (auto at = in.find("X-Probe: "); at != std::string::npos)
      probe = in.substr(at + 9, in.find("\r\n", at) - at - 9);
    std::string body = in.substr(0, in.find("\r\n")) + "|" + probe + "|" +
                       (end == std::string::npos ? "" : in.substr(end + 4));
    // The exact length and the close notice tell the client where the answer ends and that the
    // connection is not to be reused.
    std::string out = "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    // A write may take only part of the data, so the loop goes on from the offset reached.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The read position never passes the end of the data, which keeps the subtraction in readBody from
// wrapping around.
struct Upload {
  std::string data;
  size_t at = 0;
};

// Hands libcurl at most 700 bytes a call, so the callback has to be reached repeatedly: 5004 bytes
// take seven full pieces and one of 104, given room for 700 each time. Once the data is used up it
// returns 0, which means end of body.
size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  size_t k = std::min({size * n, u->data.size() - u->at, size_t{700}});  // several reads
  std::memcpy(buf, u->data.data() + u->at, k);
  u->at += k;
  return k;
}

// Returning any other count than the bytes offered would make libcurl abort the transfer.
size_t writeBody(char* buf, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(buf, size * n);
  return size * n;
}

// Runs an easy handle to its end with the easy or the multi interface.
using Driver = std::function<CURLcode(CURL*)>;

// Blocks until the transfer is over, with the callbacks run on the calling thread.
CURLcode easyDriver(CURL* h) {
  return curl_easy_perform(h);
}

// Drives the transfer step by step on the calling thread. The handle is taken out of the multi
// handle before cleanup and stays the caller's, who can still query it.
CURLcode multiDriver(CURL* h) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_FAILED_INIT;
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // Starts as a failure, so a loop that ends without a completion message is not taken for
  // success.
  CURLcode rc = CURLE_RECV_ERROR;
  for (int running = 1; running;) {
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    int queued = 0;
    // Messages are drained after each perform, also the one that sets running to 0, because that
    // is when the completion arrives. The result is copied out since the message does not outlive
    // the handle's removal.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    // Sleeps until there is socket activity or one second has passed, instead of spinning.
    if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

TEST(LazyCurlTest, LoadsAtFirstCallAndPassesEveryArgumentKind) {
  // Holds only while nothing in this process has called libcurl yet. The Git test does not disturb
  // it, as each test looks for its own library.
  EXPECT_FALSE(mapped("libcurl")) << "libcurl is mapped before the agent uses it";
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(mapped("libcurl"));

  struct Case {
    const char* name;
    Driver drive;
  };
  for (const Case& tc : {Case{"easy", easyDriver}, Case{"multi", multiDriver}}) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh server because a server answers a single connection.
    EchoServer srv;
    ASSERT_GT(srv.Port(), 0);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    Upload up{std::string(5000, 'x') + tc.name};
    std::string got;
    std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/put/" + tc.name;
    // Appending to null starts a new list. The list has to live until the transfer is over, so it
    // is freed only after the checks.
    curl_slist* headers = curl_slist_append(nullptr, "X-Probe: lazy");
    // A header name with nothing after the colon removes that header. Otherwise libcurl could send
    // "Expect: 100-continue" and wait for an interim answer that the server never gives.
    headers = curl_slist_append(headers, "Expect:");
    // A string, a list, a long, an offset, two callbacks and their data.
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), CURLE_OK);
    // The L suffix matters: the forwarder reads this option with va_arg as a long, and a plain int
    // would not match. Upload over HTTP makes the request a PUT.
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L), CURLE_OK);
    // The size becomes the Content-Length by which the server knows how much body to await.
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(up.data.size())), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_READDATA, &up), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &got), CURLE_OK);
    EXPECT_EQ(tc.drive(h), CURLE_OK);

    // The variables must have the exact types libcurl writes for these items, since the forwarder
    // passes their addresses on as untyped pointers.
    long status = 0;
    curl_off_t sent = 0;
    char* effective = nullptr;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(sent, curl_off_t(up.data.size()));
    // The effective URL belongs to the easy handle, so it is compared before the handle is cleaned
    // up.
    EXPECT_STREQ(effective, url.c_str());
    // The echo proves that the custom header, the read callback's data and the write callback all
    // worked: request line, probe value and body, joined by bars.
    EXPECT_EQ(got, std::string("PUT /put/") + tc.name + " HTTP/1.1|lazy|" + up.data);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }

  // The URL interface and the error texts.
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(curl_url_set(u, CURLUPART_URL, "https://cp.example:7443/backups/1", 0), CURLUE_OK);
  char* host = nullptr;
  // The host comes back as a string allocated by the library, so it has to go back through
  // curl_free.
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "cp.example");
  curl_free(host);
  // The IPv6 bracket is never closed, so the library's parser must refuse the URL.
  EXPECT_NE(curl_url_set(u, CURLUPART_URL, "http://[::1", 0), CURLUE_OK);
  curl_url_cleanup(u);
  // This is the library's own wording, so it also shows that the forwarder's fallback text was not
  // used.
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  EXPECT_STRNE(curl_url_strerror(CURLUE_BAD_HANDLE), "");
}

// git_oid_tostr returns the buffer it was given, and the std::string result copies it before the
// function ends.
std::string hex(const git_oid* id) {
  char buf[GIT_OID_HEXSZ + 1];
  return git_oid_tostr(buf, sizeof buf, id);
}

TEST(LazyGitTest, LoadsAtFirstCallAndChecksOutACommit) {
  EXPECT_FALSE(mapped("libgit2")) << "libgit2 is mapped before the agent uses it";
  vl::testsupport::TempDir dir("lazygit");
  const std::string src = dir / "src", dst = dir / "dst";
  // A source repository with one commit at a known time.
  std::string make = "set -e; git init -q -b main '" + src + "'; cd '" + src +
                     "'; mkdir ctx; printf 'FROM scratch\\n' > ctx/Dockerfile; git add ctx;"
                     " GIT_COMMITTER_DATE='1700000000 +0000' git -c user.name=t -c"
                     " user.email=t@example.com commit -q -m one";
  ASSERT_EQ(std::system(make.c_str()), 0);

  ASSERT_GE(git_libgit2_init(), 1);
  EXPECT_TRUE(mapped("libgit2"));

  git_repository* repo = nullptr;
  // A failed open must leave a message for git_error_last, which the next lines read and then
  // replace with the agent's own text.
  EXPECT_LT(git_repository_open(&repo, (dir / "none").c_str()), 0);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_NE(std::string(git_error_last()->message), "");
  git_error_set_str(GIT_ERROR_INVALID, "set by the agent");
  EXPECT_STREQ(git_error_last()->message, "set by the agent");

  // Fetch the branch into a new repository, as a build's checkout does.
  ASSERT_EQ(git_repository_init(&repo, dst.c_str(), 0), 0);
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create_anonymous(&remote, repo, src.c_str()), 0);
  // Stores the source's main branch under a separate remote name; the plus allows an update that
  // is not a fast-forward.
  char spec[] = "+refs/heads/main:refs/remotes/build/main";
  char* specs[] = {spec};
  git_strarray refspecs{specs, 1};
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  ASSERT_EQ(git_remote_fetch(remote, &refspecs, &fo, nullptr), 0) << git_error_last()->message;
  git_remote_free(remote);

  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_lookup(&ref, repo, "refs/remotes/build/main"), 0);
  git_object* peeled = nullptr;
  ASSERT_EQ(git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT), 0);
  git_oid want;
  // Copied out, since the id lives inside the object that is freed on the next line.
  EXPECT_EQ(git_oid_cpy(&want, git_object_id(peeled)), 0);
  git_object_free(peeled);
  git_reference_free(ref);
  git_oid parsed;
  ASSERT_EQ(git_oid_fromstr(&parsed, hex(&want).c_str()), 0);
  EXPECT_EQ(hex(&parsed), hex(&want));

  git_commit* commit = nullptr;
  ASSERT_EQ(git_commit_lookup(&commit, repo, &want), 0);
  EXPECT_EQ(git_commit_time(commit), 1700000000);
  git_tree* tree = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree, repo, git_commit_tree_id(commit)), 0);
  git_tree_entry* entry = nullptr;
  ASSERT_EQ(git_tree_entry_bypath(&entry, tree, "ctx/Dockerfile"), 0);
  EXPECT_EQ(git_tree_entry_type(entry), GIT_OBJECT_BLOB);
  EXPECT_NE(git_tree_entry_id(entry), nullptr);
  git_tree_entry_free(entry);
  // The specific not-found code differs from the general GIT_ERROR the forwarder returns without
  // the library, so the answer must be libgit2's.
  EXPECT_EQ(git_tree_entry_bypath(&entry, tree, "ctx/missing"), GIT_ENOTFOUND);
  git_tree_free(tree);

  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  // Force makes the checkout write the files whatever the state of the new, still empty work tree.
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  // A commit is accepted where a tree is wanted, because libgit2 resolves it to its tree. This
  // call writes files only; HEAD is set by the next one.
  EXPECT_EQ(git_checkout_tree(repo, reinterpret_cast<git_object*>(commit), &co), 0);
  EXPECT_EQ(git_repository_set_head_detached(repo, &want), 0);
  git_commit_free(commit);
  git_repository_free(repo);
  EXPECT_EQ(vl::testsupport::Slurp(dst + "/ctx/Dockerfile"), "FROM scratch\n");
}

}  // namespace
