// The ceiling for the REST benchmarks: a minimal thread-per-connection Beast
// server that answers each request path with fixed bytes (a whole response,
// status line and headers included, as captured from vl-quorlane), doing no
// other work. Keep-alive as the client asks.
//
//   raw_http PORT /api/servers=servers.http /api/health=health.http
//
// FILE.close, when present, is the answer to a request with "Connection: close".
// Prints "ready" once listening; runs until killed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Answers = std::map<std::string, std::string, std::less<>>;

void serve(tcp::socket sock, const Answers& answers, const Answers& closing) {
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  static const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  for (;;) {
    http::request_parser<http::empty_body> p;
    p.header_limit(16 * 1024);
    http::read(sock, buf, p, ec);
    if (ec) return;
    const auto& req = p.get();
    std::string_view target(req.target().data(), req.target().size());
    // A client that closes gets the answer that says so, when there is one.
    const Answers& from = !req.keep_alive() && closing.contains(target) ? closing : answers;
    auto it = from.find(target);
    const std::string& bytes = it == from.end() ? notFound : it->second;
    asio::write(sock, asio::buffer(bytes), ec);
    if (ec || !req.keep_alive()) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: raw_http PORT PATH=FILE...\n");
    return 2;
  }
  Answers answers, closing;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.rfind('=');  // the path may have a query with its own '='
    if (eq == std::string::npos) return 2;
    std::ifstream f(a.substr(eq + 1), std::ios::binary);
    if (!f) {
      fprintf(stderr, "cannot read %s\n", a.substr(eq + 1).c_str());
      return 1;
    }
    answers[a.substr(0, eq)] =
        std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::ifstream fc(a.substr(eq + 1) + ".close", std::ios::binary);
    if (fc)
      closing[a.substr(0, eq)] =
          std::string((std::istreambuf_iterator<char>(fc)), std::istreambuf_iterator<char>());
  }
  try {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(std::atoi(argv[1]))));
    printf("ready\n");
    fflush(stdout);
    for (;;) {
      tcp::socket s(io);
      acc.accept(s);
      s.set_option(tcp::no_delay(true));
      std::thread([s = std::move(s), &answers, &closing]() mutable {
        try {
          serve(std::move(s), answers, closing);
        } catch (...) {
          // one connection's failure never ends the server
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "raw_http: %s\n", e.what());
    return 1;
  }
}
