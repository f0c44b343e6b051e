#pragma once
// The agent link's long-lived objects, built once at start-up and shared by
// the agent service, the REST handlers and the background workers. The reply
// slots are in the agent service's field order. The program builds the one
// Link before its threads start and keeps it until they have ended; each
// member guards its own state, so any thread may use it.

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/deployment_event_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/rollout_slots.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/livestate/server_update.h"

namespace vl::link {

struct Link {
  deploy::Dispatcher dispatcher;
  livestate::EventBus server_events;
  deploy::Waiter<agent::v1::ContainerDetail> inspect_waiter;
  deploy::Waiter<agent::v1::ContainerOpResult> op_waiter;
  deploy::Waiter<agent::v1::ImageListResult> image_list_waiter;
  deploy::Waiter<agent::v1::ImageDetail> image_detail_waiter;
  deploy::Waiter<agent::v1::ImageOpResult> image_op_waiter;
  deploy::StreamRelay<agent::v1::LogChunk> log_stream_relay;
  deploy::Waiter<agent::v1::EventListResult> event_list_waiter;
  deploy::StreamRelay<agent::v1::ExecOutputChunk> exec_stream_relay;
  deploy::Waiter<agent::v1::NetworkListResult> network_list_waiter;
  deploy::Waiter<agent::v1::NetworkOpResult> network_op_waiter;
  deploy::Waiter<agent::v1::VolumeListResult> volume_list_waiter;
  deploy::Waiter<agent::v1::VolumeDetail> volume_detail_waiter;
  deploy::Waiter<agent::v1::VolumeOpResult> volume_op_waiter;
  deploy::Waiter<agent::v1::VolumeFileResult> volume_file_waiter;
  deploy::BuildBus build_bus;
  deploy::EventBus deployment_events;
  // Rollouts in flight per server: taken by the engine, ended by status reports.
  deploy::RolloutSlots rollout_slots{dispatcher};
};

}  // namespace vl::link
