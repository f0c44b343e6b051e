#pragma once
// The REST listener's WebSocket streams: an upgraded connection's frames
// read and written by asynchronous operations on its I/O thread (WsCore),
// and the LiveStream a handler holds (LiveStreamImpl); both in websocket.cpp.

#include <memory>

#include "internal/quorlane/httpserver/connection.h"

namespace vl::httpserver {

// On the handler thread, for an upgrade the caps admitted: completes the
// handshake and starts the stream, which owns the request's context from
// then on. A failed handshake ends the connection.
template <class Stream>
Result<std::shared_ptr<LiveStream>> StartWebSocket(std::shared_ptr<Conn<Stream>> conn, Job& job,
                                                   LiveStream::MessageFn on_message);

}  // namespace vl::httpserver
