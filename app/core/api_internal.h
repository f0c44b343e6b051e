#pragma once
// What the API group files share: the reply decoders by convention. Only the
// client's .cpp files include this.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/api_client.h"
#include "app/core/background.h"
#include "app/core/json_read.h"
#include "internal/shared/json/json.h"

namespace vl::app {

inline ApiError decodeFailure(const Error& e) {
  return ApiError::decode(e.Message());
}

// The answer is record R on `status`, else `form`.
template <class R>
ApiResult<R> readRecord(const HttpReply& r, int status, ErrorForm form) {
  if (r.status != status) return std::unexpected(form(r));
  auto v = decodeBody<R>(r.body);
  if (!v) return std::unexpected(decodeFailure(v.error()));
  return std::move(*v);
}

template <class R>
ApiResult<std::vector<R>> readList(const HttpReply& r, int status, ErrorForm form) {
  if (r.status != status) return std::unexpected(form(r));
  auto v = decodeListBody<R>(r.body);
  if (!v) return std::unexpected(decodeFailure(v.error()));
  return std::move(*v);
}

// Nothing is read on `status`.
inline ApiResult<Nothing> readNothing(const HttpReply& r, int status, ErrorForm form) {
  if (r.status != status) return std::unexpected(form(r));
  return Nothing{};
}

// The answer object's required text `key`.
ApiResult<std::string> readTextMember(const HttpReply& r, int status, ErrorForm form,
                                      const char* key);
// The answer object as it came.
ApiResult<Json> readObject(const HttpReply& r, int status, ErrorForm form);

template <class R>
ApiResult<R> decodeOpResult(const HttpReply& reply) {
  auto j = parseBody(reply.body);
  if (j && j->is_object() && j->contains("success")) {
    auto v = R::fromJson(*j);
    if (!v) return std::unexpected(decodeFailure(v.error()));
    return std::move(*v);
  }
  return std::unexpected(errorMemberOrBody(reply));
}

template <class T, class F>
Pending<T> ApiClient::call(Request request, F decode) {
  Pending<T> out;
  send(std::move(request)).then(this, [out, decode = std::move(decode)](ApiResult<HttpReply> r) {
    if (!r) {
      out.resolve(std::unexpected(std::move(r.error())));
      return;
    }
    out.resolve(decode(*r));
  });
  return out;
}

// Answers up to this long are decoded where they arrive; longer ones by callAside's
// on the thread pool.
inline constexpr size_t kDecodeHereBytes = 256 << 10;

template <class T, class F>
Pending<T> ApiClient::callAside(Request request, F decode) {
  Pending<T> out;
  send(std::move(request))
      .then(this, [this, out, decode = std::move(decode)](ApiResult<HttpReply> r) {
        if (!r) return out.resolve(std::unexpected(std::move(r.error())));
        if (r->body.size() <= kDecodeHereBytes) return out.resolve(decode(*r));
        auto reply = std::make_shared<HttpReply>(std::move(*r));
        offThread<ApiResult<T>>(
            this, [reply, decode] { return decode(*reply); },
            [out](ApiResult<T> v) { out.resolve(std::move(v)); });
      });
  return out;
}

// The JSON text of a request body.
inline std::string bodyText(const Json& j) {
  return vl::json::Dump(j);
}

}  // namespace vl::app
