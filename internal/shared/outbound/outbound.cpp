/*
 * Reads URLs through libcurl's own parser, words failed transfers, and opens sockets for libcurl.
 * ReadURL parses into a libcurl URL handle, copies the parts out into a URLParts and turns parser
 * errors into short texts. TransferFailure maps result codes to fixed strings.
 * UseCloseOnExecSockets installs a callback that leads to OpenSocket, so handles set up this way
 * and callers with their own callback get sockets with the same flag.
 */
#include "internal/shared/outbound/outbound.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace vl::outbound {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The port as written in the authority of `url`, for the message of a bad one.
std::string writtenPort(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view auth = url.substr(start + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the userinfo, so a colon inside a password is not taken for the port's.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so the port's colon is looked for after the closing
  // bracket. In "[::1]:99999" the match is at 4, the bracket; one step on, the result is ":99999",
  // colon included.
  size_t colon = auth.starts_with('[') ? auth.find("]:") : auth.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (auth.starts_with('[')) ++colon;
  return std::string(auth.substr(colon));
}

}  // namespace

// host is stored without brackets, so a colon in it marks an IPv6 address: "::1" with port 5000
// gives "[::1]:5000".
std::string URLParts::Authority() const {
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

Result<URLParts> ReadURL(std::string_view url) {
  static std::once_flag once;
  // Sets libcurl up once, even when the first calls come from several threads at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Frees the URL handle on each return path below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail(Error("out of memory"));
  std::string text(url);
  // libcurl skips the extra slashes of "https:///host/path" and connects to
  // "host"; an empty authority is no host at all, whatever follows.
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    auto rest = url.substr(sep + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
      return Fail(Error("no host"));
  }
  // The flags libcurl itself parses CURLOPT_URL with, but for the guessing of
  // a missing scheme, which callers want refused.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // The port is taken from the input text because a failed set leaves none in the handle to ask
  // for.
  if (rc == CURLUE_BAD_PORT_NUMBER)
    return Fail(Error(fmt::format("invalid port \"{}\"", writtenPort(url))));
  if (rc == CURLUE_NO_HOST) return Fail(Error("no host"));
  if (rc != CURLUE_OK) return Fail(Error(lower(curl_url_strerror(rc))));
  // curl_url_get allocates the string, so it is copied and then released with curl_free. When the
  // part is absent, out keeps its value and the code tells the caller.
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
    char* v = nullptr;
    CURLUcode r = curl_url_get(u.get(), part, &v, flags);
    if (r == CURLUE_OK && v) out = v;
    curl_free(v);
    return r;
  };
  URLParts p;
  std::string port, user, password;
  get(CURLUPART_SCHEME, 0, p.scheme);
  p.scheme = lower(p.scheme);
  if (get(CURLUPART_HOST, CURLU_URLDECODE, p.host) != CURLUE_OK || p.host.empty())
    return Fail(Error("no host"));
  // "[::1]" has 5 characters; the 3 from index 1 are "::1".
  if (p.host.size() > 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
  (void)std::from_chars(port.data(), port.data() + port.size(), p.port);
  // The password is asked for only when there is no user, and either one sets the flag. Their
  // values are not passed on.
  p.has_userinfo = get(CURLUPART_USER, 0, user) == CURLUE_OK ||
                   get(CURLUPART_PASSWORD, 0, password) == CURLUE_OK;
  // Big enough for both families. Only whether the host parses matters: "127.0.0.1." with its
  // trailing dot fails both and counts as a name.
  unsigned char buf[16];
  p.literal =
      inet_pton(AF_INET, p.host.c_str(), buf) == 1 || inet_pton(AF_INET6, p.host.c_str(), buf) == 1;
  return p;
}

// Only one dot is dropped, so "a.." and "a" differ. An empty host matches nothing, not even
// another empty one, and "." counts as empty.
bool SameHost(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return !a.empty() && lower(a) == lower(b);
}

// os_errno matters only for connect, send and receive failures. Codes without a case get the
// general text at the end, so a new libcurl code still yields a message.
std::string TransferFailure(int curl_code, long os_errno) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return "no error";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the host name could not be resolved";
    case CURLE_COULDNT_CONNECT:
      // An error number of 0, or one not listed, gives the general text.
      switch (os_errno) {
        case ECONNREFUSED:
          return "connection refused";
        case ETIMEDOUT:
          return "connection timed out";
        case ENETUNREACH:
          return "network unreachable";
        case EHOSTUNREACH:
          return "host unreachable";
        default:
          return "could not connect";
      }
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS certificate verification failed";
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
      return "TLS setup failed";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return os_errno == ECONNRESET ? "connection reset" : "connection lost";
    case CURLE_PARTIAL_FILE:
      return "the answer ended early";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return "the answer is not valid HTTP";
    case CURLE_FILESIZE_EXCEEDED:
      return "the answer is too large";
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported URL scheme";
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "the transfer failed";
  }
}

// The flag is set in the same call that creates the socket, which leaves no moment for another
// thread to start a child that inherits it. Returns -1 on failure, as socket does.
int OpenSocket(int family, int socktype, int protocol) {
  return ::socket(family, socktype | SOCK_CLOEXEC, protocol);
}

namespace {
// A failed socket's -1 equals CURL_SOCKET_BAD, so libcurl sees the failure without any
// translation.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* addr) {
  return OpenSocket(addr->family, addr->socktype, addr->protocol);
}
}  // namespace

// easy must be a valid CURL*. The option holds one callback, so this replaces an earlier one on
// the same handle.
void UseCloseOnExecSockets(void* easy) {
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_OPENSOCKETFUNCTION, openCloseOnExec);
}

}  // namespace vl::outbound
