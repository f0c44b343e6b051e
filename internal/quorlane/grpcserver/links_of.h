#pragma once
// The agent service's view of one whole agent link: the same objects, by
// pointer, for a service built on a `link::Link` (the status recorder is
// the caller's to add).

#include "internal/quorlane/grpcserver/server.h"
#include "internal/quorlane/link/link.h"

namespace vl::grpcserver {

inline Links LinksOf(store::Store* st, link::Link& l) {
  return Links{
      .store = st,
      .dispatcher = &l.dispatcher,
      .serverEvents = &l.server_events,
      .inspectWaiter = &l.inspect_waiter,
      .opWaiter = &l.op_waiter,
      .imageListWaiter = &l.image_list_waiter,
      .imageDetailWaiter = &l.image_detail_waiter,
      .imageOpWaiter = &l.image_op_waiter,
      .logStreamRelay = &l.log_stream_relay,
      .eventListWaiter = &l.event_list_waiter,
      .execStreamRelay = &l.exec_stream_relay,
      .networkListWaiter = &l.network_list_waiter,
      .networkOpWaiter = &l.network_op_waiter,
      .volumeListWaiter = &l.volume_list_waiter,
      .volumeDetailWaiter = &l.volume_detail_waiter,
      .volumeOpWaiter = &l.volume_op_waiter,
      .volumeFileWaiter = &l.volume_file_waiter,
      .buildBus = &l.build_bus,
  };
}

}  // namespace vl::grpcserver
