// The frame every API call goes through: addresses, headers, the 401 watcher,
// the error forms and the stream address rule.

#include "app/core/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <cstdio>

#include "app/core/api_internal.h"

namespace vl::app {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view value, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string encodeQueryValue(std::string_view value) {
  return percentEncode(value, true);
}

std::string encodeQuery(const QueryParams& params) {
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += encodeQueryValue(k) + "=" + encodeQueryValue(v);
  }
  return out;
}

std::string encodePathSegment(std::string_view value) {
  return percentEncode(value, false);
}

std::string utcText(Instant t) {
  CivilTime c = t.toUtc().civil();
  char buf[40];
  int ms = c.microsecond / 1000, us = c.microsecond % 1000;
  if (us)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%03dZ", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, ms, us);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, ms);
  return buf;
}

std::string ApiError::toString() const {
  if (isApi()) return "ApiException(" + std::to_string(statusCode) + "): " + error;
  return error;
}

ApiResult<Json> replyJson(const HttpReply& reply) {
  auto j = parseBody(reply.body);
  if (!j) return std::unexpected(decodeFailure(j.error()));
  return std::move(*j);
}

ApiError serverErrorText(const HttpReply& reply) {
  auto parsed = parseBody(reply.body);
  const Json* object = parsed && parsed->is_object() ? &*parsed : nullptr;
  std::string message;
  if (object && object->contains("error") && (*object)["error"].is_string()) {
    message = (*object)["error"].get<std::string>();
  } else if (object && object->contains("errors") && (*object)["errors"].is_array()) {
    const Json& list = (*object)["errors"];
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) message += "; ";
      message += jsonText(&list[i]);
    }
  } else if (object && object->contains("error") && !(*object)["error"].is_null()) {
    message = jsonText(&(*object)["error"]);
  } else {
    message = trimmed(reply.body);
  }
  ApiError out = ApiError::api(reply.status, std::move(message));
  if (object && object->contains("outsideMaintenanceWindow") &&
      (*object)["outsideMaintenanceWindow"].is_boolean() &&
      (*object)["outsideMaintenanceWindow"].get<bool>()) {
    out.kind = ApiError::Kind::MaintenanceWindow;
    if (object->contains("nextWindow") && (*object)["nextWindow"].is_string()) {
      auto t = Instant::parse((*object)["nextWindow"].get<std::string>());
      if (!t) return decodeFailure(t.error());
      out.nextWindow = *t;
    }
    if (object->contains("canOverride") && (*object)["canOverride"].is_boolean())
      out.canOverride = (*object)["canOverride"].get<bool>();
  }
  return out;
}

ApiError rawBody(const HttpReply& reply) {
  return ApiError::api(reply.status, reply.body);
}

ApiError errorMemberOrBody(const HttpReply& reply) {
  auto j = parseBody(reply.body);
  if (j && j->is_object() && j->contains("error") && (*j)["error"].is_string())
    return ApiError::api(reply.status, (*j)["error"].get<std::string>());
  return ApiError::api(reply.status, reply.body);
}

ApiResult<std::string> readTextMember(const HttpReply& r, int status, ErrorForm form,
                                      const char* key) {
  if (r.status != status) return std::unexpected(form(r));
  auto j = replyJson(r);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(ApiError::decode("expected an object"));
  auto it = j->find(key);
  if (it == j->end() || !it->is_string())
    return std::unexpected(ApiError::decode(std::string(key) + ": expected a string"));
  return it->get<std::string>();
}

ApiResult<Json> readObject(const HttpReply& r, int status, ErrorForm form) {
  if (r.status != status) return std::unexpected(form(r));
  auto j = replyJson(r);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(ApiError::decode("expected an object"));
  return std::move(*j);
}

Json GateOptions::toJson() const {
  Json j = Json::object();
  if (overrideMaintenanceWindow) j["overrideMaintenanceWindow"] = true;
  if (scheduleForMaintenanceWindow) j["scheduleForMaintenanceWindow"] = true;
  return j;
}

Result<EnrollmentToken> EnrollmentToken::fromJson(const Json& j) {
  Reader r(j);
  EnrollmentToken t;
  t.token = r.text("token");
  t.expiresAt = r.time("expiresAt");
  r.text("installHint");
  return r.finish(std::move(t));
}

ApiClient::ApiClient(std::string baseUrl, QObject* parent)
    : QObject(parent), baseUrl_(std::move(baseUrl)), http_(new QNetworkAccessManager(this)) {
  // The bearer token must not follow a redirect to another host.
  http_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

ApiClient::~ApiClient() = default;

Pending<HttpReply> ApiClient::send(Request request) {
  Pending<HttpReply> out;
  std::string address = baseUrl_ + request.path;
  if (!request.query.empty()) address += "?" + encodeQuery(request.query);
  QNetworkRequest req(QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode));
  bool authorized = false;
  if (request.headers != Headers::None)
    req.setRawHeader("Content-Type", request.contentType.empty()
                                         ? QByteArray("application/json")
                                         : QByteArray::fromStdString(request.contentType));
  if (request.headers == Headers::Standard && token) {
    req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token));
    authorized = true;
  }
  QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
  QNetworkReply* reply = request.body ? http_->sendCustomRequest(req, request.verb, body)
                                      : http_->sendCustomRequest(req, request.verb);
  // Bounded: a body past the limit ends the call.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kMaxBodyBytes) {
      reply->setProperty("vlTooLarge", true);
      reply->abort();
    }
  });
  bool recovers = authorized && !request.checksTypedPassword;
  connect(reply, &QNetworkReply::finished, this, [this, reply, out, recovers] {
    reply->deleteLater();
    if (reply->property("vlTooLarge").toBool()) {
      out.resolve(std::unexpected(ApiError::transport("response body too large")));
      return;
    }
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      out.resolve(std::unexpected(ApiError::transport(reply->errorString().toStdString())));
      return;
    }
    HttpReply r{status.toInt(), reply->readAll().toStdString()};
    // Only a request that carried the token starts a session recovery.
    if (r.status == 401 && recovers && onUnauthorized) onUnauthorized();
    out.resolve(std::move(r));
  });
  return out;
}

QUrl ApiClient::streamUri(const std::string& path, const QueryParams& params) const {
  QUrl base(QString::fromStdString(baseUrl_));
  QueryParams all;
  if (token) all.emplace_back("token", *token);
  all.insert(all.end(), params.begin(), params.end());
  std::string address = base.scheme().compare("https", Qt::CaseInsensitive) == 0 ? "wss" : "ws";
  address += "://" + base.authority(QUrl::FullyEncoded).toStdString() + path;
  if (!all.empty()) address += "?" + encodeQuery(all);
  return QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode);
}

}  // namespace vl::app
