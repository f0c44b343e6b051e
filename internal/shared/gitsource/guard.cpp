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

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/shared/gitsource/gitsource.h"

namespace vl::gitsource {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::mutex g_lookup_mu;
LookupFunc g_lookup;

LookupFunc currentLookup() {
  std::lock_guard lock(g_lookup_mu);
  if (g_lookup) return g_lookup;
  return SystemLookup;
}

// Lookups still running on their own threads; bounded so a resolver that hangs
// cannot pile up threads.
std::atomic<int> g_pending_lookups{0};
constexpr int kMaxPendingLookups = 64;

struct LookupJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<IPAddress>> result = std::vector<IPAddress>{};
};

Result<std::vector<IPAddress>> blockingLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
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
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return Failf("lookup {}: no such host", host);
  return out;
}

enum class Class { Ok, Loopback, LinkLocal, Unspecified, Multicast };

Class classify(const IPAddress& in) {
  IPAddress a = in.Unmapped();
  const auto& b = a.bytes;
  if (!a.v6) {
    if (b[0] == 127) return Class::Loopback;
    if (b[0] == 169 && b[1] == 254) return Class::LinkLocal;
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return Class::LinkLocal;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return Class::Unspecified;
    if ((b[0] & 0xf0) == 0xe0) return Class::Multicast;
    return Class::Ok;
  }
  bool zero15 = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero15 && b[15] == 1) return Class::Loopback;
  if (zero15 && b[15] == 0) return Class::Unspecified;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Class::LinkLocal;
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return Class::LinkLocal;
  if (b[0] == 0xff) return Class::Multicast;
  return Class::Ok;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view s) {
  std::string str(s);
  IPAddress a;
  if (inet_pton(AF_INET, str.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, str.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

IPAddress IPAddress::Unmapped() const {
  if (!v6) return *this;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kPrefix, kPrefix + 12, bytes.begin())) return *this;
  IPAddress v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  return v4;
}

std::string IPAddress::String() const {
  IPAddress a = Unmapped();
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

Result<std::vector<IPAddress>> SystemLookup(const Context& ctx, const std::string& host) {
  if (auto err = ctx.Err()) return Fail(Wrap(*err, fmt::format("lookup {}", host)));
  if (g_pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    g_pending_lookups.fetch_sub(1);
    return Failf("lookup {}: too many lookups in progress", host);
  }
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a
  // caller whose context ends stops waiting for it.
  auto job = std::make_shared<LookupJob>();
  try {
    std::thread([job, host] {
      auto r = blockingLookup(host);
      std::lock_guard lock(job->mu);
      job->result = std::move(r);
      job->done = true;
      job->cv.notify_all();
      g_pending_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    g_pending_lookups.fetch_sub(1);
    return Failf("lookup {}: {}", host, e.what());
  }
  std::unique_lock lock(job->mu);
  if (!ctx.WaitCondition(lock, job->cv, [&] { return job->done; })) {
    return Fail(Wrap(ctx.ErrOrCanceled(), fmt::format("lookup {}", host)));
  }
  return job->result;
}

void SetLookup(LookupFunc fn) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(fn);
}

Result<Approval> ApproveURL(const Context& ctx, const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Failf("invalid repository URL: {}", parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  std::string scheme = lower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme != "https" && scheme != "http")
    return Failf("repository URL must use https:// or http://");
  // Credentials belong in the repository's user name and token, where they are
  // kept sealed; in the URL they would be stored and shown in the clear.
  if (u.has_userinfo()) return Failf("repository URL can't contain a user name or password");

  Approval ap;
  std::optional<IPAddress> literal;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      ap.host = u.host_ipv4_address().to_string();
      literal = IPAddress::Parse(ap.host);
      break;
    case boost::urls::host_type::ipv6:
      ap.host = u.host_ipv6_address().to_string();
      literal = IPAddress::Parse(ap.host);
      break;
    case boost::urls::host_type::name:
      ap.host = u.host();
      // A name that is an address in another spelling, e.g. "::ffff:127.0.0.1"
      // would be bracketed; this catches anything inet_pton reads.
      literal = IPAddress::Parse(ap.host);
      break;
    case boost::urls::host_type::none:
      break;
    default:
      return Failf("invalid repository URL: unsupported host form {}",
                   std::string_view(u.encoded_host().data(), u.encoded_host().size()));
  }
  if (ap.host.empty()) return Failf("repository URL has no host");
  if (u.has_port()) {
    auto p = u.port();
    int port = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty()) {
      port = 0;
    } else if (ec != std::errc() || ptr != p.data() + p.size() || port < 1 || port > 65535) {
      return Failf("invalid repository URL: invalid port \":{}\"",
                   std::string_view(p.data(), p.size()));
    }
    ap.port = port;
  }
  if (ap.port == 0) ap.port = scheme == "https" ? 443 : 80;

  std::string lhost = lower(ap.host);
  if (lhost == "localhost" || endsWith(lhost, ".localhost")) {
    return Failf("repository URL can't point at the control plane's own machine ({})", ap.host);
  }
  if (literal) {
    ap.literal = true;
    ap.addresses = {*literal};
  } else {
    auto addrs = currentLookup()(ctx, ap.host);
    if (!addrs) return Fail(Wrap(addrs.error(), fmt::format("couldn't resolve {}", ap.host)));
    if (addrs->empty()) return Failf("couldn't resolve {}: no addresses", ap.host);
    ap.addresses = std::move(*addrs);
  }
  const bool allow_loopback = GetSettings().allow_loopback_for_tests;
  for (const auto& a : ap.addresses) {
    switch (classify(a)) {
      case Class::Ok:
        break;
      case Class::Loopback:
        if (allow_loopback) break;
        return Failf(
            "repository URL can't point at the control plane's own machine ({} resolves to {})",
            ap.host, a.String());
      case Class::LinkLocal:
        return Failf("repository URL can't point at a link-local address ({} resolves to {})",
                     ap.host, a.String());
      case Class::Unspecified:
      case Class::Multicast:
        return Failf("repository URL can't point at {} ({})", a.String(), ap.host);
    }
  }
  return ap;
}

Status CheckURL(const Context& ctx, const std::string& url) {
  auto ap = ApproveURL(ctx, url);
  if (!ap) return Fail(ap.error());
  return Ok();
}

}  // namespace vl::gitsource
