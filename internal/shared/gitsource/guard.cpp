/*
 * Decides whether a repository URL may be fetched and returns the host, port and addresses that
 * passed. The checks run from cheap to costly: scheme, libcurl's reading of the URL, credentials,
 * localhost names, and only then the address lookup and the scope of each address. The lookup is a
 * replaceable function behind a mutex; the default runs getaddrinfo on a detached thread, so that
 * a caller can give up when its context ends. A process-wide counter limits how many such threads
 * exist at once.
 */
#include "internal/shared/gitsource/guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/outbound/outbound.h"

namespace vl::gitsource {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a shorter s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Guards g_lookup, where an empty function stands for SystemLookup.
std::mutex g_lookup_mu;
LookupFunc g_lookup;

// Returns a copy, so the lookup itself runs without the lock and a slow resolver doesn't block
// SetLookup or other callers.
LookupFunc currentLookup() {
  std::lock_guard lock(g_lookup_mu);
  if (g_lookup) return g_lookup;
  return SystemLookup;
}

// Lookups still running on their own threads; bounded so a resolver that hangs
// cannot pile up threads.
std::atomic<int> g_pending_lookups{0};
constexpr int kMaxPendingLookups = 64;

// Shared by the waiting caller and the lookup thread, either of which may finish first; the last
// one to let go frees it. mu guards done and result.
struct LookupJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<IPAddress>> result = std::vector<IPAddress>{};
};

Result<std::vector<IPAddress>> blockingLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Failf("lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  }
  std::vector<IPAddress> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    IPAddress a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    // Keeps the resolver's order and drops repeats.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  // Reached when the resolver returned only address families other than IPv4 and IPv6.
  if (out.empty()) return Failf("lookup {}: no such host", host);
  return out;
}

}  // namespace

Result<std::vector<IPAddress>> SystemLookup(const Context& ctx, const std::string& host) {
  if (auto err = ctx.Err()) return Fail(Wrap(*err, fmt::format("lookup {}", host)));
  // fetch_add returns the count before this call: with 63 running, the caller sees 63 and goes
  // ahead as the 64th; the next sees 64, gives its slot back and is refused. Adding before testing
  // keeps two callers from taking the same last slot.
  if (g_pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    g_pending_lookups.fetch_sub(1);
    return Failf("lookup {}: too many lookups in progress", host);
  }
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a
  // caller whose context ends stops waiting for it.
  auto job = std::make_shared<LookupJob>();
  try {
    // job and host are captured by value because the thread can outlive this call. The thread
    // gives back the slot, not the caller, so an abandoned lookup counts until it really ends.
    std::thread([job, host] {
      // Runs before the lock is taken; holding it during the lookup would keep the caller from
      // giving up in time.
      auto r = blockingLookup(host);
      std::lock_guard lock(job->mu);
      job->result = std::move(r);
      job->done = true;
      job->cv.notify_all();
      g_pending_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    // No thread was started, so the slot has to be given back here.
    g_pending_lookups.fetch_sub(1);
    return Failf("lookup {}: {}", host, e.what());
  }
  std::unique_lock lock(job->mu);
  if (!ctx.WaitCondition(lock, job->cv, [&] { return job->done; })) {
    return Fail(Wrap(ctx.ErrOrCanceled(), fmt::format("lookup {}", host)));
  }
  // Copied while the lock is still held.
  return job->result;
}

void SetLookup(LookupFunc fn) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(fn);
}

namespace {

bool isSchemeChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) ||
         (!first &&
          (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
}

// The scheme written before the first ":", lower case; empty when the text
// starts with none (a path, or "host/path").
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return "";
  return lower(url.substr(0, colon));
}

}  // namespace

Result<Approval> ApproveURL(const Context& ctx, const std::string& url) {
  std::string scheme = schemeOf(url);
  if (scheme.empty()) {
    // "git@host:org/repo.git", the SSH form of Git, is no URL at all.
    std::string_view first = std::string_view(url).substr(0, url.find('/'));
    // For "git@host:org/repo.git" the "@" rules out a scheme, and the text before the first slash,
    // "git@host:org", contains a colon. "host/repo.git" has none and gets the scheme message
    // instead.
    if (first.find(':') != std::string_view::npos)
      return Failf("invalid repository URL: first path segment in URL cannot contain colon");
    return Failf("repository URL must use https:// or http://");
  }
  // "host:8080/repo" also ends here, because "host" reads as its scheme.
  if (scheme != "https" && scheme != "http")
    return Failf("repository URL must use https:// or http://");
  // The transport hands the URL to libcurl; its reading decides which host
  // is contacted, so it is the one judged here.
  auto u = outbound::ReadURL(url);
  if (!u) {
    if (u.error().Message() == "no host") return Failf("repository URL has no host");
    return Failf("invalid repository URL: {}", u.error().Message());
  }
  // Credentials belong in the repository's user name and token, where they are
  // kept sealed; in the URL they would be stored and shown in the clear.
  if (u->has_userinfo) return Failf("repository URL can't contain a user name or password");

  Approval ap;
  ap.host = u->host;
  ap.port = u->port;
  // "localhost." is localhost too.
  std::string lhost = lower(ap.host);
  if (lhost.ends_with('.')) lhost.pop_back();
  // The leading dot matters: "a.localhost" is refused, "mylocalhost" is not. These names are
  // refused before any lookup, and the loopback setting for tests doesn't lift this.
  if (lhost == "localhost" || endsWith(lhost, ".localhost")) {
    return Failf("repository URL can't point at the control plane's own machine ({})", ap.host);
  }
  if (u->literal) {
    ap.literal = true;
    // Relies on ReadURL setting literal only for a host that Parse accepts, as the result is
    // dereferenced directly.
    ap.addresses = {*IPAddress::Parse(ap.host)};
  } else {
    auto addrs = currentLookup()(ctx, ap.host);
    if (!addrs) return Fail(Wrap(addrs.error(), fmt::format("couldn't resolve {}", ap.host)));
    // An empty list must fail here, since the loop below would have nothing to refuse and the URL
    // would pass.
    if (addrs->empty()) return Failf("couldn't resolve {}: no addresses", ap.host);
    ap.addresses = std::move(*addrs);
  }
  const bool allow_loopback = GetSettings().allow_loopback_for_tests;
  for (const auto& a : ap.addresses) {
    switch (netaddr::ScopeOf(a)) {
      case netaddr::Scope::kPublic:
      case netaddr::Scope::kPrivate:
      case netaddr::Scope::kThisNetwork:
      case netaddr::Scope::kBroadcast:
        break;
      case netaddr::Scope::kLoopback:
        // This break leaves only the switch; the remaining addresses are still checked.
        if (allow_loopback) break;
        return Failf(
            "repository URL can't point at the control plane's own machine ({} resolves to {})",
            ap.host, a.String());
      case netaddr::Scope::kLinkLocal:
      case netaddr::Scope::kLinkLocalMulticast:
        return Failf("repository URL can't point at a link-local address ({} resolves to {})",
                     ap.host, a.String());
      case netaddr::Scope::kUnspecified:
      case netaddr::Scope::kMulticast:
        return Failf("repository URL can't point at {} ({})", a.String(), ap.host);
    }
  }
  return ap;
}

// Performs the whole check, lookup included, and drops the approved addresses. Code that goes on
// to connect needs ApproveURL, because a second lookup could give other addresses.
Status CheckURL(const Context& ctx, const std::string& url) {
  auto ap = ApproveURL(ctx, url);
  if (!ap) return Fail(ap.error());
  return Ok();
}

}  // namespace vl::gitsource
