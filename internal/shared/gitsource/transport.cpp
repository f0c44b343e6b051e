/*
 * Carries libgit2's fetches over libcurl by pulling: curl makes progress only while libgit2 is
 * waiting in a read. subAction makes one Stream per request, streamWrite collects a POST body, and
 * the first streamRead sends the request and then calls pump until onData has buffered something
 * or the transfer ends. The streams of a Subtransport share its curl multi handle and a
 * TransferState with the limits, the byte count and the approved addresses. A reason found inside
 * a curl callback waits in the stream's failure field until the read path hands it to libgit2.
 * InitGit has to run before any of this; Attach gives a single operation its own state.
 */
#include "internal/shared/gitsource/transport.h"

#include <curl/curl.h>
#include <git2/sys/transport.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/shared/outbound/outbound.h"
#include "internal/shared/text/duration.h"

namespace vl::gitsource {
namespace {

// Ref advertisements and pack negotiations of an empty repository are small;
// this only stops a runaway request body.
constexpr size_t kMaxRequestBody = 64u << 20;
// Received bytes buffered before curl is paused until libgit2 reads them.
constexpr size_t kMaxBuffered = 1u << 20;

const char kUserAgent[] = "git/2.0 (vantorelwick)";

struct Subtransport;

// One request with its response. The flags started, checked and done go from false to true once
// and are not reset; paused can change many times. The first off bytes of buf have already been
// handed to libgit2.
struct Stream {
  git_smart_subtransport_stream parent{};  // first: libgit2 hands us this pointer
  Subtransport* sub = nullptr;
  std::string url;
  bool post = false;
  std::string expect_type;  // the content type a smart server answers with
  std::string request_body;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  bool started = false;
  bool done = false;
  // Means something only once done is true.
  CURLcode result = CURLE_OK;
  bool checked = false;
  bool paused = false;
  std::string buf;
  size_t off = 0;
  std::string failure;  // our own reason for aborting the transfer
  CancelRegistration cancel_reg;

  // The cancel callback goes first, then the easy handle, and the lists last, because curl uses
  // the lists without copying them.
  ~Stream() {
    cancel_reg.Release();
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

struct Subtransport {
  git_smart_subtransport parent{};  // first
  git_transport* owner = nullptr;
  // Points to the caller's state or to own; the caller's state must outlive this object.
  TransferState* st = nullptr;
  std::unique_ptr<TransferState> own;  // for remotes used without Attach
  CURLM* multi = nullptr;              // keeps the connection between requests
};

// libgit2 callbacks report failure by a negative return, with the text left in libgit2's last
// error, where LastGitError finds it.
int fail(std::string_view msg) {
  git_error_set_str(GIT_ERROR_NET, std::string(msg).c_str());
  return -1;
}

// The response status and content type, checked before libgit2 sees a byte.
bool checkResponse(Stream* s) {
  // Set even if the check fails, so a response is judged only once.
  s->checked = true;
  long code = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300 && code < 400) {
    s->failure =
        fmt::format("the remote answered with a redirect (HTTP {}), which is not followed", code);
    return false;
  }
  if (code == 401 || code == 403) {
    s->failure = s->sub->st->auth
                     ? fmt::format("authentication failed (HTTP {})", code)
                     : fmt::format("the remote requires authentication (HTTP {})", code);
    return false;
  }
  if (code == 404) {
    s->failure = "repository not found (HTTP 404)";
    return false;
  }
  if (code != 200) {
    s->failure = fmt::format("unexpected HTTP status {}", code);
    return false;
  }
  char* ct = nullptr;
  // curl gives null when the response has no Content-Type; the type then stays empty and fails the
  // comparison below.
  curl_easy_getinfo(s->easy, CURLINFO_CONTENT_TYPE, &ct);
  std::string_view type = ct ? std::string_view(ct) : std::string_view();
  // Parameters do not count: "text/plain; charset=utf-8" is compared as "text/plain".
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (type != s->expect_type) {
    s->failure = fmt::format(
        "the remote does not speak Git's smart HTTP protocol (content type \"{}\")", type);
    return false;
  }
  return true;
}

// curl's write callback. Any return other than len, apart from the pause value, aborts the
// transfer, so the error paths set failure and return 0.
size_t onData(char* data, size_t size, size_t nmemb, void* ud) {
  auto* s = static_cast<Stream*>(ud);
  size_t len = size * nmemb;
  if (!s->checked && !checkResponse(s)) return 0;
  // This comes before the byte count because curl delivers the same block again after a pause, and
  // it must not be counted twice. Only unread bytes matter, and a block is taken whole, so the
  // buffer can pass the limit by up to one block.
  if (s->buf.size() - s->off >= kMaxBuffered) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  TransferState* st = s->sub->st;
  st->received += len;
  // Reaching the cap exactly is allowed: with a cap of 65536 the transfer stops at byte 65537.
  if (st->received > st->settings.max_transfer_bytes) {
    s->failure =
        fmt::format("the transfer exceeds the limit of {} bytes", st->settings.max_transfer_bytes);
    return 0;
  }
  // streamRead asks for more only when the buffer is drained, so the first block of each round
  // starts the buffer over and it does not grow with the whole pack.
  if (s->off > 0 && s->off == s->buf.size()) {
    s->buf.clear();
    s->off = 0;
  }
  s->buf.append(data, len);
  return len;
}

// curl calls this before it connects, which makes it the last check on the address actually used.
// Without an approval each address is accepted.
curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<Stream*>(ud);
  const auto& ap = s->sub->st->approval;
  if (ap) {
    auto ip = IPAddress::FromSockaddr(&addr->addr);
    if (!ip) {
      s->failure = "connection refused: not an IP address";
      return CURL_SOCKET_BAD;
    }
    // Both sides are unmapped, so an IPv4-mapped IPv6 address equals its plain IPv4 form.
    IPAddress a = ip->Unmapped();
    bool approved = std::any_of(ap->addresses.begin(), ap->addresses.end(),
                                [&](const IPAddress& b) { return b.Unmapped() == a; });
    if (!approved) {
      s->failure = fmt::format("connection to {} refused: not an address the URL guard approved",
                               a.String());
      return CURL_SOCKET_BAD;
    }
  }
  // The callback takes the place of curl's own socket call; close-on-exec keeps the descriptor out
  // of programs the process starts.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The earlier limit wins: a phase with 30 s left under a context with 10 s left gives 10 s.
Clock::time_point deadlineOf(const TransferState& st) {
  auto d = st.phase_deadline;
  if (auto cd = st.ctx.Deadline()) d = std::min(d, *cd);
  return d;
}

// Runs at the first read, when the request body is complete.
int startRequest(Stream* s) {
  Subtransport* sub = s->sub;
  TransferState* st = sub->st;
  s->started = true;
  if (st->approval) {
    // The URL libgit2 asks for must still name the host and port the guard
    // approved (a rewritten URL would otherwise be resolved anew).
    auto u = outbound::ReadURL(s->url);
    if (!u || !outbound::SameHost(u->host, st->approval->host) || u->port != st->approval->port)
      return fail("the remote URL names another host than the one the URL guard approved");
  }
  s->easy = curl_easy_init();
  if (!s->easy) return fail("failed to create an HTTP request");
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, s->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect therefore arrives as an ordinary response, and checkResponse turns it into an
  // error.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // No proxy from the environment: the connection must go to the approved address.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s);
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadlineOf(*st) - Clock::now()).count();
  // At least 1 ms: a passed deadline would give a negative value, and 0 selects curl's default
  // time-out. This covers connecting only; pump enforces the deadline for the whole transfer.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  if (!st->settings.ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, st->settings.ca_file.c_str());
  if (st->auth) {
    // With Basic as the only method, curl sends the credentials at once instead of waiting for a
    // 401.
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, st->username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, st->password.c_str());
  }
  // The entry has the form host:port:address,address with IPv6 in brackets, and curl uses it
  // instead of a name lookup. The URL keeps its host name, so TLS still checks the certificate
  // against that name. A literal address needs no lookup and gets no entry.
  if (st->approval && !st->approval->literal && !st->approval->addresses.empty()) {
    std::string entry = fmt::format("{}:{}:", st->approval->host, st->approval->port);
    for (size_t i = 0; i < st->approval->addresses.size(); ++i) {
      const auto a = st->approval->addresses[i].Unmapped();
      if (i) entry += ",";
      entry += a.v6 ? "[" + a.String() + "]" : a.String();
    }
    s->resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, s->resolve);
  }
  s->headers = curl_slist_append(s->headers, "Pragma: no-cache");
  // A header with nothing after the colon is left out: curl could otherwise announce a larger body
  // with Expect: 100-continue and wait for the server's go-ahead.
  s->headers = curl_slist_append(s->headers, "Expect:");
  if (s->post) {
    s->headers =
        curl_slist_append(s->headers, "Content-Type: application/x-git-upload-pack-request");
    s->headers = curl_slist_append(s->headers, "Accept: application/x-git-upload-pack-result");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl does not copy the body, so request_body must stay unchanged from here on; streamWrite
    // refuses data once the request has started.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(s->request_body.size()));
  } else {
    s->headers = curl_slist_append(s->headers, "Accept: */*");
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);
  CURLM* m = sub->multi;
  // curl_multi_wakeup may be called from another thread. It ends the poll in pump early, so a
  // cancellation is noticed without waiting out the poll.
  s->cancel_reg = st->ctx.OnCancel([m] { curl_multi_wakeup(m); });
  if (curl_multi_add_handle(sub->multi, e) != CURLM_OK)
    return fail("failed to start an HTTP request");
  return 0;
}

// Drives the transfer until data is buffered or it ends; -1 with the reason set.
int pump(Stream* s) {
  TransferState* st = s->sub->st;
  if (auto err = st->ctx.Err()) return fail(err->Message());
  auto deadline = deadlineOf(*st);
  auto now = Clock::now();
  if (now >= deadline) {
    // The caller's deadline may have come first; its timer need not have fired yet.
    auto cd = st->ctx.Deadline();
    // The context is blamed when its deadline is the earlier one: with a phase of one hour and a
    // context of 200 ms, the error is the context's.
    if (st->ctx.Done() || (cd && *cd <= st->phase_deadline)) {
      return fail(st->ctx.Done() ? st->ctx.ErrOrCanceled().Message()
                                 : ErrDeadlineExceeded.Message());
    }
    return fail(fmt::format("the remote did not answer within {}",
                            FormatDuration(st->settings.phase_limit)));
  }
  int running = 0;
  if (curl_multi_perform(s->sub->multi, &running) != CURLM_OK) return fail("HTTP transfer failed");
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(s->sub->multi, &queued)) {
    // The multi handle is shared, so a message may only be taken if it belongs to this request.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == s->easy) {
      s->done = true;
      s->result = msg->data.result;
    }
  }
  // Looked at before the curl result, because an abort by our own callbacks also appears there as
  // a less specific curl error.
  if (!s->failure.empty()) return fail(s->failure);
  if (s->done) {
    if (s->result != CURLE_OK) {
      // Our own words: libcurl's message names addresses and ports.
      long os_errno = 0;
      curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &os_errno);
      return fail("could not reach the remote: " + outbound::TransferFailure(s->result, os_errno));
    }
    // A response without a body never reaches onData, so its status and type are checked here.
    if (!s->checked && !checkResponse(s)) return fail(s->failure);
    return 0;
  }
  if (s->off < s->buf.size()) return 0;
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Waits at most one second before the context and the deadline are looked at again: 5400 ms left
  // gives 1000, 300 ms gives 300. Returning 0 with nothing buffered is normal, as streamRead calls
  // again.
  wait = std::clamp<long long>(wait, 1, 1000);
  curl_multi_poll(s->sub->multi, nullptr, 0, static_cast<int>(wait), nullptr);
  return 0;
}

int streamRead(git_smart_subtransport_stream* stream, char* buffer, size_t size,
               size_t* bytes_read) {
  auto* s = reinterpret_cast<Stream*>(stream);
  *bytes_read = 0;
  try {
    if (!s->started && startRequest(s) < 0) return -1;
    while (s->off == s->buf.size() && !s->done) {
      if (s->paused) {
        // Cleared before resuming, because curl_easy_pause can call onData right away with the
        // held block, and onData may pause again or set failure.
        s->paused = false;
        curl_easy_pause(s->easy, CURLPAUSE_CONT);
        if (!s->failure.empty()) return fail(s->failure);
        continue;
      }
      if (pump(s) < 0) return -1;
    }
    if (!s->failure.empty()) return fail(s->failure);
    // With 10 bytes buffered and a size of 4, successive reads return 4, 4 and 2. Zero bytes come
    // back only when the transfer is done and drained, which tells libgit2 that the response has
    // ended.
    size_t n = std::min(size, s->buf.size() - s->off);
    std::memcpy(buffer, s->buf.data() + s->off, n);
    s->off += n;
    *bytes_read = n;
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int streamWrite(git_smart_subtransport_stream* stream, const char* buffer, size_t len) {
  auto* s = reinterpret_cast<Stream*>(stream);
  if (!s->post || s->started) return fail("unexpected write to the HTTP stream");
  // Checked before appending, so the body may reach the limit but not pass it.
  if (s->request_body.size() + len > kMaxRequestBody)
    return fail("request to the remote is too large");
  try {
    s->request_body.append(buffer, len);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}

void streamFree(git_smart_subtransport_stream* stream) {
  auto* s = reinterpret_cast<Stream*>(stream);
  // An easy handle must leave the multi handle before the destructor cleans it up. The multi
  // handle stays, and with it the connection for the next request.
  if (s->easy && s->started) curl_multi_remove_handle(s->sub->multi, s->easy);
  delete s;
}

int subAction(git_smart_subtransport_stream** out, git_smart_subtransport* transport,
              const char* url, git_smart_service_t action) {
  auto* sub = reinterpret_cast<Subtransport*>(transport);
  *out = nullptr;
  if (action != GIT_SERVICE_UPLOADPACK_LS && action != GIT_SERVICE_UPLOADPACK) {
    return fail("pushing is not supported");
  }
  try {
    // The unique_ptr owns the stream until release, so an exception while the strings are built
    // frees it; afterwards libgit2 frees it through streamFree.
    auto s = std::make_unique<Stream>();
    s->parent.subtransport = transport;
    s->parent.read = streamRead;
    s->parent.write = streamWrite;
    s->parent.free = streamFree;
    s->sub = sub;
    // Trailing slashes go first, so "app.git/" becomes "app.git/info/refs" and not
    // "app.git//info/refs".
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (action == GIT_SERVICE_UPLOADPACK_LS) {
      s->url = base + "/info/refs?service=git-upload-pack";
      s->expect_type = "application/x-git-upload-pack-advertisement";
    } else {
      s->url = base + "/git-upload-pack";
      s->post = true;
      s->expect_type = "application/x-git-upload-pack-result";
    }
    *out = &s.release()->parent;
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Nothing to do: the multi handle and its connections live until subFree.
int subClose(git_smart_subtransport*) {
  return 0;
}

void subFree(git_smart_subtransport* transport) {
  auto* sub = reinterpret_cast<Subtransport*>(transport);
  if (sub->multi) curl_multi_cleanup(sub->multi);
  delete sub;
}

int makeSubtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
  *out = nullptr;
  try {
    auto sub = std::make_unique<Subtransport>();
    sub->parent.action = subAction;
    sub->parent.close = subClose;
    sub->parent.free = subFree;
    sub->owner = owner;
    // param is the state from Attach; it is null for the default transport, which then gets a
    // fresh state of its own.
    if (param) {
      sub->st = static_cast<TransferState*>(param);
    } else {
      sub->own = std::make_unique<TransferState>();
      sub->st = sub->own.get();
    }
    sub->multi = curl_multi_init();
    if (!sub->multi) return fail("failed to create an HTTP client");
    *out = &sub.release()->parent;
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// param is the payload that Attach stored. It is passed on through the definition and reaches
// makeSubtransport as its own param.
int attachedTransport(git_transport** out, git_remote* owner, void* param) {
  auto* st = static_cast<TransferState*>(param);
  st->definition = {makeSubtransport, 1, st};
  return git_transport_smart(out, owner, &st->definition);
}

git_smart_subtransport_definition g_default_definition = {makeSubtransport, 1, nullptr};

int defaultTransport(git_transport** out, git_remote* owner, void*) {
  return git_transport_smart(out, owner, &g_default_definition);
}

}  // namespace

void InitGit() {
  static std::once_flag once;
  // libgit2 must be initialised before transports can be registered. Concurrent callers wait until
  // the first has finished.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    git_libgit2_init();
    git_transport_register("http://", defaultTransport, nullptr);
    git_transport_register("https://", defaultTransport, nullptr);
  });
}

void Attach(git_remote_callbacks& cb, TransferState& st) {
  cb.transport = attachedTransport;
  // This takes the payload slot, so other callbacks set on cb receive the TransferState too. st
  // must outlive the remote operation.
  cb.payload = &st;
}

// Call this right after the failing operation and on the same thread: libgit2 keeps its error per
// thread, and a later call may replace it.
Error LastGitError(int code) {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return Error(e->message);
  return Errorf("libgit2 error {}", code);
}

}  // namespace vl::gitsource
