// The frame every API call goes through: addresses, headers, the 401 watcher,
// the error forms and the stream address rule.

#include "app/core/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

#include "app/core/api_internal.h"
#include "app/core/json_array_reader.h"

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

const char* const ApiClient::kTooLargeText =
    "the answer is larger than 64 MiB, more than the app reads at once";

QNetworkReply* ApiClient::start(const Request& request, bool& authorized) {
  std::string address = baseUrl_ + request.path;
  if (!request.query.empty()) address += "?" + encodeQuery(request.query);
  QNetworkRequest req(QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode));
  authorized = false;
  if (request.headers != Headers::None)
    req.setRawHeader("Content-Type", request.contentType.empty()
                                         ? QByteArray("application/json")
                                         : QByteArray::fromStdString(request.contentType));
  if (request.headers == Headers::Standard && token) {
    req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token));
    authorized = true;
  }
  // A list read as it arrives is bounded by its decoding (each element), not
  // by a ratio of compressed to plain bytes: a fleet of alike containers
  // compresses far, and would be taken for a bomb.
  if (request.streamed) {
    req.setDecompressedSafetyCheckThreshold(-1);
    // A screen waits for its load before it asks again: a peer that stops
    // sending ends the load, so the next refresh can run. Counts only time
    // with nothing arriving, so a long list that keeps coming is not cut.
    req.setTransferTimeout(kStreamStallMs);
  }
  QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
  return request.body ? http_->sendCustomRequest(req, request.verb, body)
                      : http_->sendCustomRequest(req, request.verb);
}

namespace {

// Bounded: a body past the limit ends the call.
void capBody(QNetworkReply* reply) {
  QObject::connect(
      reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > ApiClient::kMaxBodyBytes && !reply->property("vlTooLarge").toBool()) {
          reply->setProperty("vlTooLarge", true);
          reply->abort();
        }
      });
}

}  // namespace

Pending<HttpReply> ApiClient::send(Request request) {
  Pending<HttpReply> out;
  bool authorized = false;
  QNetworkReply* reply = start(request, authorized);
  capBody(reply);
  bool recovers = authorized && !request.checksTypedPassword;
  connect(reply, &QNetworkReply::finished, this, [this, reply, out, recovers] {
    reply->deleteLater();
    if (reply->property("vlTooLarge").toBool()) {
      out.resolve(std::unexpected(ApiError::decode(kTooLargeText)));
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

namespace {

// How far the reading runs ahead of the decoding: past it the reply is left
// unread, and its own buffer (kReadBuffer) then holds the socket back, so a
// list is held in memory only as decoded records.
constexpr qsizetype kDecodeAhead = 4 << 20;
constexpr qint64 kReadBuffer = 1 << 20;
// The bytes one cutting task takes at most; its elements are one batch.
constexpr qsizetype kDecodePiece = 1 << 20;
// Batches decoded at once, and cut but not yet taken at most.
constexpr int kDecoders = 4;
constexpr size_t kBatchesAhead = 8;

// One streamed answer, on the client's thread: read there, cut into element
// texts by one task at a time on the thread pool (so the reader's state is
// never shared), the batches decoded by several tasks at once, and taken back
// in order.
struct Streamed {
  std::shared_ptr<ApiClient::StreamedList> list;
  JsonArrayReader reader{ApiClient::kMaxElementBytes};
  QPointer<QNetworkReply> reply;
  std::deque<QByteArray> pending;  // read, not yet cut
  qsizetype pendingBytes = 0;
  int status = 0;
  ErrorForm form = nullptr;
  int okStatus = 200;
  std::string errorText;  // the body of another status
  bool cutting = false;
  size_t elements = 0;                                               // cut so far
  std::deque<std::pair<size_t, std::vector<std::string>>> toDecode;  // first index, texts
  int decoding = 0;
  size_t nextBatch = 0, nextTaken = 0;
  std::map<size_t, ApiClient::StreamedList::Batch> done;  // decoded, waiting their turn
  bool ended = false;                                     // the reply has finished
  bool stopped = false;         // finished, failed or dropped: nothing more happens
  std::optional<ApiError> cut;  // the reply ended short of its body
};

// Nothing more is read or decoded (tasks still running finish unheard).
void stopStreamed(const std::shared_ptr<Streamed>& s) {
  s->stopped = true;
  s->pending.clear();
  s->toDecode.clear();
  s->done.clear();
  if (QNetworkReply* reply = s->reply.data()) {
    s->reply = nullptr;
    reply->abort();
    reply->deleteLater();
  }
}

void endStreamed(const std::shared_ptr<Streamed>& s, ApiResult<Nothing> r) {
  if (s->stopped) return;
  auto list = std::move(s->list);
  stopStreamed(s);
  list->finished(std::move(r));
}

// What one cutting task found in its piece of the reply.
struct Cut {
  bool ok = true;
  std::vector<std::string> texts;
  std::string error;
};

// What one decoding task made of its batch.
struct Decoded {
  ApiClient::StreamedList::Batch batch;
  std::string error;
};

// Reads what the reply has, as far as the decoding allows, and starts what
// work can start; ends the list once all of it is done. The tasks' answers come
// back on the client's thread, and only while the client is there.
void pumpStreamed(ApiClient* client, const std::shared_ptr<Streamed>& s) {
  if (s->stopped) return;
  const bool room =
      s->toDecode.size() + s->done.size() + static_cast<size_t>(s->decoding) < kBatchesAhead;
  while (room && s->reply && s->pendingBytes < kDecodeAhead && s->reply->bytesAvailable() > 0) {
    QByteArray b = s->reply->read(kDecodePiece);
    if (b.isEmpty()) break;
    s->pendingBytes += b.size();
    s->pending.push_back(std::move(b));
  }
  if (room && !s->cutting && !s->pending.empty()) {
    QByteArray piece = std::move(s->pending.front());
    s->pending.pop_front();
    s->pendingBytes -= piece.size();
    s->cutting = true;
    offThread<Cut>(
        client,
        [s, piece = std::move(piece)] {
          Cut out;
          out.ok =
              s->reader.feed(std::string_view(piece.constData(), static_cast<size_t>(piece.size())),
                             [&](std::string_view text) {
                               out.texts.emplace_back(text);
                               return true;
                             });
          if (!out.ok) out.error = s->reader.error();
          return out;
        },
        [client, s](Cut cut) {
          s->cutting = false;
          if (s->stopped) return;
          if (!cut.ok) return endStreamed(s, std::unexpected(ApiError::decode(cut.error)));
          if (!cut.texts.empty()) {
            s->toDecode.emplace_back(s->elements, std::move(cut.texts));
            s->elements += s->toDecode.back().second.size();
          }
          pumpStreamed(client, s);
        });
  }
  while (s->decoding < kDecoders && !s->toDecode.empty()) {
    auto [first, texts] = std::move(s->toDecode.front());
    s->toDecode.pop_front();
    size_t batch = s->nextBatch++;
    ++s->decoding;
    auto decode = s->list->decode;
    offThread<Decoded>(
        client,
        [decode, first = first,
         texts = std::make_shared<std::vector<std::string>>(std::move(texts))]() mutable {
          Decoded out;
          out.batch = decode(*texts, first, out.error);
          texts.reset();
          return out;
        },
        [client, s, batch](Decoded d) {
          --s->decoding;
          if (s->stopped) return;
          if (!d.batch) return endStreamed(s, std::unexpected(ApiError::decode(d.error)));
          s->done.emplace(batch, std::move(d.batch));
          bool took = false;
          for (auto it = s->done.find(s->nextTaken); it != s->done.end();
               it = s->done.find(s->nextTaken)) {
            s->list->take(std::move(it->second));
            s->done.erase(it);
            ++s->nextTaken;
            took = true;
          }
          if (took && s->list->decoded) s->list->decoded();
          pumpStreamed(client, s);
        });
  }
  const bool idle = s->pending.empty() && !s->cutting && s->toDecode.empty() && s->decoding == 0 &&
                    s->done.empty();
  if (!s->ended || !idle) return;
  if (s->reply && s->reply->bytesAvailable() > 0) return;  // more to read once there is room
  if (s->cut) return endStreamed(s, std::unexpected(*s->cut));
  if (!s->reader.finish())
    return endStreamed(s, std::unexpected(ApiError::decode(s->reader.error())));
  endStreamed(s, Nothing{});
}

}  // namespace

std::function<void()> ApiClient::sendStreamed(Request request, int status, ErrorForm form,
                                              std::shared_ptr<StreamedList> list) {
  auto s = std::make_shared<Streamed>();
  s->list = std::move(list);
  request.streamed = true;
  s->form = form;
  s->okStatus = status;
  bool authorized = false;
  QNetworkReply* reply = start(request, authorized);
  s->reply = reply;
  reply->setReadBufferSize(kReadBuffer);
  bool recovers = authorized && !request.checksTypedPassword;
  auto statusOf = [reply] {
    QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
  };
  connect(reply, &QNetworkReply::readyRead, this, [this, s, statusOf] {
    if (s->stopped || !s->reply) return;
    if (!s->status) s->status = statusOf();
    if (s->status == s->okStatus) return pumpStreamed(this, s);
    // Another status: its (short) body is the error; read whole, within the cap.
    s->errorText += s->reply->readAll().toStdString();
    if (static_cast<qint64>(s->errorText.size()) > kMaxBodyBytes)
      endStreamed(s, std::unexpected(ApiError::decode(kTooLargeText)));
  });
  connect(reply, &QNetworkReply::finished, this, [this, s, statusOf, recovers] {
    // The reply goes once its last bytes are read (endStreamed).
    if (s->stopped || !s->reply) return;
    if (!s->status) s->status = statusOf();
    if (!s->status) {
      return endStreamed(
          s, std::unexpected(ApiError::transport(s->reply->errorString().toStdString())));
    }
    if (s->status != s->okStatus) {
      HttpReply r{s->status, s->errorText + s->reply->readAll().toStdString()};
      if (r.status == 401 && recovers && onUnauthorized) onUnauthorized();
      return endStreamed(s, std::unexpected(s->form(r)));
    }
    // The rest of the body comes through the pump; a body the connection
    // cut is a failure, not a short list.
    if (s->reply->error() != QNetworkReply::NoError)
      s->cut =
          ApiError::transport("the answer broke off: " + s->reply->errorString().toStdString());
    s->ended = true;
    pumpStreamed(this, s);
  });
  return [s] {
    if (s->stopped) return;
    s->list.reset();
    stopStreamed(s);
  };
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
