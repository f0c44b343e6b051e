#pragma once
// The table the API group tests share: one row per method, the exact request
// it sends, the answer it accepts and the error form of another answer.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/api_client.h"
#include "app/core/fake_server.h"

namespace vl::app::testing {

enum class Sent { Standard, JsonOnly, None };

// What a call gave: "ok:<summary>" or the error's text form.
template <class T>
std::string outcome(const Pending<T>& p, const std::function<std::string(const T&)>& summary) {
  auto r = await(p);
  if (!r) return r.error().toString();
  return "ok:" + summary(*r);
}
inline std::string nothing(const Nothing&) {
  return "";
}
inline std::string same(const std::string& s) {
  return s;
}
template <class T>
std::string count(const std::vector<T>& v) {
  return std::to_string(v.size());
}

struct Row {
  const char* name;
  std::function<std::string(ApiClient&)> call;
  std::string requestLine;
  Sent headers;
  std::string body;
  Response success;
  std::string result;
  Response failure;
  std::string error;
};

inline void runRows(const std::vector<Row>& rows) {
  FakeServer server;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ApiClient client(server.baseUrl());
    client.token = "tok";
    server.respond(row.success);
    EXPECT_EQ(row.call(client), row.result);
    ASSERT_FALSE(server.requests.empty());
    const auto& req = server.requests.back();
    EXPECT_EQ(req.requestLine, row.requestLine);
    EXPECT_EQ(req.body, row.body);
    EXPECT_EQ(req.header("Content-Type"), row.headers == Sent::None
                                              ? std::nullopt
                                              : std::optional<std::string>("application/json"));
    EXPECT_EQ(req.header("Authorization"), row.headers == Sent::Standard
                                               ? std::optional<std::string>("Bearer tok")
                                               : std::nullopt);
    server.respond(row.failure);
    EXPECT_EQ(row.call(client), row.error);
  }
}

}  // namespace vl::app::testing
