// Checks the compiled schema against the protocol's tables: every message, field
// number, name and type, the two oneofs, the enumerations and the service. A typo
// in agent.proto fails here instead of on the wire against another build.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/v1/agent.grpc.pb.h"
#include "agent/v1/agent.pb.h"

namespace {

namespace pb = google::protobuf;

// One expected field. EveryFieldMatchesTheTables finds the field by message and number, then
// compares name and type as text, so a row is an independent statement of the protocol and not
// something derived from the generated code. When the .proto changes on purpose, the matching rows
// must be edited by hand.
struct FieldRow {
  // Message name without the package, since it is passed to FindMessageTypeByName, which takes a
  // name relative to the file. Writing "agent.v1.Ack" here instead of "Ack" would be reported as a
  // missing message.
  const char* message;
  // The number is the lookup key because it is what the binary encoding carries. A renumbered
  // field therefore shows up as a missing number, or as a wrong name or type under the number it
  // was moved to.
  int number;
  const char* name;
  // Compared character for character with the output of Describe(), so spacing matters: a map is
  // written "map<string,int32>" with no blank after the comma. Types from this package appear
  // without the "agent.v1." prefix, while foreign ones keep their full name, as in
  // "google.protobuf.Timestamp".
  const char* type;  // "string", "repeated X", "optional X", "map<K,V>", a message or enum name
};

// Field tables of every message, in the protocol's order.
const FieldRow kFields[] = {
    {"EnrollRequest", 1, "token", "string"},
    {"EnrollRequest", 2, "hostname", "string"},
    {"EnrollRequest", 3, "os", "string"},
    {"EnrollRequest", 4, "arch", "string"},
    {"EnrollRequest", 5, "agent_version", "string"},
    {"EnrollResponse", 1, "server_id", "string"},
    {"EnrollResponse", 2, "agent_credential", "string"},
    {"AgentMessage", 1, "heartbeat", "Heartbeat"},
    {"AgentMessage", 2, "deploy_status", "DeployStatus"},
    {"AgentMessage", 3, "backup_status", "BackupStatus"},
    {"AgentMessage", 4, "restore_status", "RestoreStatus"},
    {"AgentMessage", 5, "container_detail", "ContainerDetail"},
    {"AgentMessage", 6, "container_op_result", "ContainerOpResult"},
    {"AgentMessage", 7, "image_list_result", "ImageListResult"},
    {"AgentMessage", 8, "image_detail", "ImageDetail"},
    {"AgentMessage", 9, "image_op_result", "ImageOpResult"},
    {"AgentMessage", 10, "log_chunk", "LogChunk"},
    {"AgentMessage", 11, "event_list_result", "EventListResult"},
    {"AgentMessage", 12, "exec_output", "ExecOutputChunk"},
    {"AgentMessage", 13, "network_list_result", "NetworkListResult"},
    {"AgentMessage", 14, "network_op_result", "NetworkOpResult"},
    {"AgentMessage", 15, "volume_list_result", "VolumeListResult"},
    {"AgentMessage", 16, "volume_op_result", "VolumeOpResult"},
    {"AgentMessage", 17, "volume_detail", "VolumeDetail"},
    {"AgentMessage", 18, "build_status", "BuildStatus"},
    {"AgentMessage", 19, "volume_file_result", "VolumeFileResult"},
    {"ControlMessage", 1, "deploy_stack", "DeployStackCommand"},
    {"ControlMessage", 2, "ack", "Ack"},
    {"ControlMessage", 3, "backup", "BackupCommand"},
    {"ControlMessage", 4, "restore", "RestoreCommand"},
    {"ControlMessage", 5, "inspect_container", "InspectContainerCommand"},
    {"ControlMessage", 6, "container_action", "ContainerActionCommand"},
    {"ControlMessage", 7, "create_container", "CreateContainerCommand"},
    {"ControlMessage", 8, "rename_container", "RenameContainerCommand"},
    {"ControlMessage", 9, "clone_container", "CloneContainerCommand"},
    {"ControlMessage", 10, "recreate_container", "RecreateContainerCommand"},
    {"ControlMessage", 11, "update_restart_policy", "UpdateRestartPolicyCommand"},
    {"ControlMessage", 12, "list_images", "ListImagesCommand"},
    {"ControlMessage", 13, "inspect_image", "InspectImageCommand"},
    {"ControlMessage", 14, "pull_image", "PullImageCommand"},
    {"ControlMessage", 15, "remove_image", "RemoveImageCommand"},
    {"ControlMessage", 16, "prune_images", "PruneImagesCommand"},
    {"ControlMessage", 17, "stream_logs", "StreamLogsCommand"},
    {"ControlMessage", 18, "stop_stream", "StopStreamCommand"},
    {"ControlMessage", 19, "list_events", "ListEventsCommand"},
    {"ControlMessage", 20, "exec_start", "ExecStartCommand"},
    {"ControlMessage", 21, "exec_input", "ExecInputCommand"},
    {"ControlMessage", 22, "update_resource_limits", "UpdateResourceLimitsCommand"},
    {"ControlMessage", 23, "list_networks", "ListNetworksCommand"},
    {"ControlMessage", 24, "create_network", "CreateNetworkCommand"},
    {"ControlMessage", 25, "remove_network", "RemoveNetworkCommand"},
    {"ControlMessage", 26, "connect_container_to_network", "ConnectContainerToNetworkCommand"},
    {"ControlMessage", 27, "disconnect_container_from_network",
     "DisconnectContainerFromNetworkCommand"},
    {"ControlMessage", 28, "list_volumes", "ListVolumesCommand"},
    {"ControlMessage", 29, "create_volume", "CreateVolumeCommand"},
    {"ControlMessage", 30, "remove_volume", "RemoveVolumeCommand"},
    {"ControlMessage", 31, "inspect_volume", "InspectVolumeCommand"},
    {"ControlMessage", 32, "undeploy", "UndeployCommand"},
    {"ControlMessage", 33, "deploy_service", "DeployServiceCommand"},
    {"ControlMessage", 34, "build_image", "BuildImageCommand"},
    {"ControlMessage", 35, "push_image", "PushImageCommand"},
    {"ControlMessage", 36, "volume_file", "VolumeFileCommand"},
    {"Ack", 1, "message_id", "string"},
    {"Heartbeat", 1, "server_id", "string"},
    {"Heartbeat", 2, "sent_at", "google.protobuf.Timestamp"},
    {"Heartbeat", 3, "resources", "ResourceSnapshot"},
    {"Heartbeat", 4, "containers", "repeated ContainerSummary"},
    {"Heartbeat", 5, "containers_included", "bool"},
    {"Heartbeat", 6, "container_stats", "repeated ContainerResourceUsage"},
    {"Heartbeat", 7, "container_stats_included", "bool"},
    {"Heartbeat", 8, "container_engine_unavailable", "bool"},
    {"ResourceSnapshot", 1, "cpu_percent", "double"},
    {"ResourceSnapshot", 2, "mem_percent", "double"},
    {"ResourceSnapshot", 3, "disk_percent", "double"},
    {"ResourceSnapshot", 4, "total_memory_bytes", "uint64"},
    {"ResourceSnapshot", 5, "num_cpus", "uint32"},
    {"ResourceSnapshot", 6, "total_disk_bytes", "uint64"},
    {"ResourceSnapshot", 7, "used_memory_bytes", "optional uint64"},
    {"ResourceSnapshot", 8, "used_disk_bytes", "optional uint64"},
    {"ContainerSummary", 1, "id", "string"},
    {"ContainerSummary", 2, "name", "string"},
    {"ContainerSummary", 3, "state", "string"},
    {"ContainerSummary", 4, "deployment_id", "string"},
    {"ContainerSummary", 5, "image", "string"},
    {"ContainerSummary", 6, "image_id", "string"},
    {"ContainerSummary", 7, "created_unix", "int64"},
    {"ContainerSummary", 8, "status", "string"},
    {"ContainerSummary", 9, "ports", "repeated ContainerPort"},
    {"ContainerSummary", 10, "networks", "repeated ContainerNetwork"},
    {"ContainerSummary", 11, "mounts", "repeated ContainerMount"},
    {"ContainerPort", 1, "ip", "string"},
    {"ContainerPort", 2, "private_port", "uint32"},
    {"ContainerPort", 3, "public_port", "uint32"},
    {"ContainerPort", 4, "type", "string"},
    {"ContainerNetwork", 1, "name", "string"},
    {"ContainerNetwork", 2, "ip_address", "string"},
    {"ContainerMount", 1, "type", "string"},
    {"ContainerMount", 2, "name", "string"},
    {"ContainerMount", 3, "source", "string"},
    {"ContainerMount", 4, "destination", "string"},
    {"ContainerMount", 5, "read_write", "bool"},
    {"ContainerResourceUsage", 1, "container_id", "string"},
    {"ContainerResourceUsage", 2, "cpu_percent", "double"},
    {"ContainerResourceUsage", 3, "mem_usage_bytes", "int64"},
    {"ContainerResourceUsage", 4, "mem_limit_bytes", "int64"},
    {"ContainerResourceUsage", 5, "mem_percent", "double"},
    {"ContainerResourceUsage", 6, "net_rx_bytes", "int64"},
    {"ContainerResourceUsage", 7, "net_tx_bytes", "int64"},
    {"ContainerResourceUsage", 8, "block_read_bytes", "int64"},
    {"ContainerResourceUsage", 9, "block_write_bytes", "int64"},
    {"ContainerResourceUsage", 10, "pids", "int64"},
    {"DeployStackCommand", 1, "deployment_id", "string"},
    {"DeployStackCommand", 2, "stack_name", "string"},
    {"DeployStackCommand", 3, "compose_yaml", "string"},
    {"DeployStackCommand", 4, "env", "map<string,string>"},
    {"DeployStackCommand", 5, "replicas", "map<string,int32>"},
    {"DeployStackCommand", 6, "strategy", "string"},
    {"DeployStackCommand", 7, "verify_timeout_seconds", "int32"},
    {"DeployStackCommand", 8, "revision", "int32"},
    {"DeployStatus", 1, "deployment_id", "string"},
    {"DeployStatus", 2, "phase", "DeployPhase"},
    {"DeployStatus", 3, "message", "string"},
    {"DeployStatus", 4, "updated_at", "google.protobuf.Timestamp"},
    {"DeployStatus", 5, "service", "string"},
    {"DeployStatus", 6, "revision", "int32"},
    {"UndeployCommand", 1, "request_id", "string"},
    {"UndeployCommand", 2, "server_id", "string"},
    {"UndeployCommand", 3, "deployment_id", "string"},
    {"DeployServiceCommand", 1, "request_id", "string"},
    {"DeployServiceCommand", 2, "server_id", "string"},
    {"DeployServiceCommand", 3, "deployment_id", "string"},
    {"DeployServiceCommand", 4, "stack_name", "string"},
    {"DeployServiceCommand", 5, "compose_yaml", "string"},
    {"DeployServiceCommand", 6, "env", "map<string,string>"},
    {"DeployServiceCommand", 7, "service_name", "string"},
    {"DeployServiceCommand", 8, "replicas", "int32"},
    {"DeployServiceCommand", 9, "scale_only", "bool"},
    {"BackupCommand", 1, "backup_id", "string"},
    {"BackupCommand", 2, "deployment_id", "string"},
    {"BackupCommand", 3, "upload_url", "string"},
    {"BackupCommand", 4, "quiesce", "bool"},
    {"BackupCommand", 5, "postgres_logical", "bool"},
    {"BackupCommand", 6, "postgres_username", "string"},
    {"BackupCommand", 7, "postgres_database", "string"},
    {"BackupStatus", 1, "backup_id", "string"},
    {"BackupStatus", 2, "phase", "TaskPhase"},
    {"BackupStatus", 3, "message", "string"},
    {"BackupStatus", 4, "size_bytes", "int64"},
    {"RestoreCommand", 1, "backup_id", "string"},
    {"RestoreCommand", 2, "deployment_id", "string"},
    {"RestoreCommand", 3, "download_url", "string"},
    {"RestoreCommand", 4, "stack_name", "string"},
    {"RestoreCommand", 5, "compose_yaml", "string"},
    {"RestoreCommand", 6, "env", "map<string,string>"},
    {"RestoreCommand", 7, "source_deployment_id", "string"},
    {"RestoreCommand", 8, "sync_postgres_password", "bool"},
    {"RestoreCommand", 9, "postgres_username", "string"},
    {"RestoreCommand", 10, "postgres_database", "string"},
    {"RestoreCommand", 11, "postgres_logical", "bool"},
    {"RestoreStatus", 1, "backup_id", "string"},
    {"RestoreStatus", 2, "deployment_id", "string"},
    {"RestoreStatus", 3, "phase", "TaskPhase"},
    {"RestoreStatus", 4, "message", "string"},
    {"InspectContainerCommand", 1, "request_id", "string"},
    {"InspectContainerCommand", 2, "server_id", "string"},
    {"InspectContainerCommand", 3, "container_id", "string"},
    {"ContainerDetail", 1, "request_id", "string"},
    {"ContainerDetail", 2, "container_id", "string"},
    {"ContainerDetail", 3, "found", "bool"},
    {"ContainerDetail", 4, "error_message", "string"},
    {"ContainerDetail", 5, "env", "repeated string"},
    {"ContainerDetail", 6, "restart_policy_name", "string"},
    {"ContainerDetail", 7, "restart_policy_max_retry_count", "int32"},
    {"ContainerDetail", 8, "health_status", "string"},
    {"ContainerDetail", 9, "health_failing_streak", "int32"},
    {"ContainerDetail", 10, "restart_count", "int32"},
    {"ContainerDetail", 11, "health_log", "repeated HealthCheckEntry"},
    {"ContainerDetail", 12, "command", "repeated string"},
    {"ContainerDetail", 13, "entrypoint", "repeated string"},
    {"ContainerDetail", 14, "working_dir", "string"},
    {"ContainerDetail", 15, "labels", "map<string,string>"},
    {"ContainerDetail", 16, "image", "string"},
    {"ContainerDetail", 17, "nano_cpus", "int64"},
    {"ContainerDetail", 18, "memory_limit_bytes", "int64"},
    {"ContainerDetail", 19, "memory_reservation_bytes", "int64"},
    {"ContainerDetail", 20, "pids_limit", "int64"},
    {"ContainerDetail", 21, "state", "string"},
    {"ContainerDetail", 22, "status", "string"},
    {"HealthCheckEntry", 1, "start_unix", "int64"},
    {"HealthCheckEntry", 2, "end_unix", "int64"},
    {"HealthCheckEntry", 3, "exit_code", "int32"},
    {"HealthCheckEntry", 4, "output", "string"},
    {"ContainerPortSpec", 1, "container_port", "uint32"},
    {"ContainerPortSpec", 2, "host_port", "uint32"},
    {"ContainerPortSpec", 3, "protocol", "string"},
    {"ContainerVolumeSpec", 1, "volume_name", "string"},
    {"ContainerVolumeSpec", 2, "target", "string"},
    {"ContainerVolumeSpec", 3, "read_only", "bool"},
    {"ContainerConfig", 1, "image", "string"},
    {"ContainerConfig", 2, "name", "string"},
    {"ContainerConfig", 3, "command", "repeated string"},
    {"ContainerConfig", 4, "env", "repeated string"},
    {"ContainerConfig", 5, "ports", "repeated ContainerPortSpec"},
    {"ContainerConfig", 6, "volumes", "repeated ContainerVolumeSpec"},
    {"ContainerConfig", 7, "restart_policy_name", "string"},
    {"ContainerConfig", 8, "restart_policy_max_retry_count", "int32"},
    {"ContainerConfig", 9, "labels", "map<string,string>"},
    {"ContainerConfig", 10, "nano_cpus", "int64"},
    {"ContainerConfig", 11, "memory_limit_bytes", "int64"},
    {"ContainerConfig", 12, "memory_reservation_bytes", "int64"},
    {"ContainerConfig", 13, "pids_limit", "int64"},
    {"ContainerActionCommand", 1, "request_id", "string"},
    {"ContainerActionCommand", 2, "server_id", "string"},
    {"ContainerActionCommand", 3, "container_id", "string"},
    {"ContainerActionCommand", 4, "action", "ContainerAction"},
    {"ContainerActionCommand", 5, "timeout_seconds", "int32"},
    {"ContainerActionCommand", 6, "force", "bool"},
    {"CreateContainerCommand", 1, "request_id", "string"},
    {"CreateContainerCommand", 2, "server_id", "string"},
    {"CreateContainerCommand", 3, "config", "ContainerConfig"},
    {"RenameContainerCommand", 1, "request_id", "string"},
    {"RenameContainerCommand", 2, "server_id", "string"},
    {"RenameContainerCommand", 3, "container_id", "string"},
    {"RenameContainerCommand", 4, "new_name", "string"},
    {"CloneContainerCommand", 1, "request_id", "string"},
    {"CloneContainerCommand", 2, "server_id", "string"},
    {"CloneContainerCommand", 3, "container_id", "string"},
    {"CloneContainerCommand", 4, "new_name", "string"},
    {"RecreateContainerCommand", 1, "request_id", "string"},
    {"RecreateContainerCommand", 2, "server_id", "string"},
    {"RecreateContainerCommand", 3, "container_id", "string"},
    {"RecreateContainerCommand", 4, "config", "ContainerConfig"},
    {"UpdateRestartPolicyCommand", 1, "request_id", "string"},
    {"UpdateRestartPolicyCommand", 2, "server_id", "string"},
    {"UpdateRestartPolicyCommand", 3, "container_id", "string"},
    {"UpdateRestartPolicyCommand", 4, "restart_policy_name", "string"},
    {"UpdateRestartPolicyCommand", 5, "restart_policy_max_retry_count", "int32"},
    {"UpdateResourceLimitsCommand", 1, "request_id", "string"},
    {"UpdateResourceLimitsCommand", 2, "server_id", "string"},
    {"UpdateResourceLimitsCommand", 3, "container_id", "string"},
    {"UpdateResourceLimitsCommand", 4, "nano_cpus", "int64"},
    {"UpdateResourceLimitsCommand", 5, "memory_limit_bytes", "int64"},
    {"UpdateResourceLimitsCommand", 6, "memory_reservation_bytes", "int64"},
    {"UpdateResourceLimitsCommand", 7, "pids_limit", "int64"},
    {"ContainerOpResult", 1, "request_id", "string"},
    {"ContainerOpResult", 2, "success", "bool"},
    {"ContainerOpResult", 3, "error_message", "string"},
    {"ContainerOpResult", 4, "container_id", "string"},
    {"ImageSummary", 1, "id", "string"},
    {"ImageSummary", 2, "repo_tags", "repeated string"},
    {"ImageSummary", 3, "repo_digests", "repeated string"},
    {"ImageSummary", 4, "size_bytes", "int64"},
    {"ImageSummary", 5, "created_unix", "int64"},
    {"ImageSummary", 6, "dangling", "bool"},
    {"ImageSummary", 7, "containers_count", "int64"},
    {"ImageListResult", 1, "request_id", "string"},
    {"ImageListResult", 2, "images", "repeated ImageSummary"},
    {"ImageListResult", 3, "error_message", "string"},
    {"InspectImageCommand", 1, "request_id", "string"},
    {"InspectImageCommand", 2, "server_id", "string"},
    {"InspectImageCommand", 3, "image_id", "string"},
    {"ImageLayer", 1, "digest", "string"},
    {"ImageLayer", 2, "size_bytes", "int64"},
    {"ImageDetail", 1, "request_id", "string"},
    {"ImageDetail", 2, "found", "bool"},
    {"ImageDetail", 3, "error_message", "string"},
    {"ImageDetail", 4, "id", "string"},
    {"ImageDetail", 5, "repo_tags", "repeated string"},
    {"ImageDetail", 6, "repo_digests", "repeated string"},
    {"ImageDetail", 7, "size_bytes", "int64"},
    {"ImageDetail", 8, "created_unix", "int64"},
    {"ImageDetail", 9, "architecture", "string"},
    {"ImageDetail", 10, "os", "string"},
    {"ImageDetail", 11, "layers", "repeated ImageLayer"},
    {"ImageDetail", 12, "env", "repeated string"},
    {"ImageDetail", 13, "labels", "map<string,string>"},
    {"RegistryAuth", 1, "username", "string"},
    {"RegistryAuth", 2, "password", "string"},
    {"PullImageCommand", 1, "request_id", "string"},
    {"PullImageCommand", 2, "server_id", "string"},
    {"PullImageCommand", 3, "image_ref", "string"},
    {"PullImageCommand", 4, "auth", "RegistryAuth"},
    {"PushImageCommand", 1, "request_id", "string"},
    {"PushImageCommand", 2, "server_id", "string"},
    {"PushImageCommand", 3, "source_tag", "string"},
    {"PushImageCommand", 4, "target_ref", "string"},
    {"PushImageCommand", 5, "auth", "RegistryAuth"},
    {"RemoveImageCommand", 1, "request_id", "string"},
    {"RemoveImageCommand", 2, "server_id", "string"},
    {"RemoveImageCommand", 3, "image_id", "string"},
    {"RemoveImageCommand", 4, "force", "bool"},
    {"PruneImagesCommand", 1, "request_id", "string"},
    {"PruneImagesCommand", 2, "server_id", "string"},
    {"PruneImagesCommand", 3, "all", "bool"},
    {"ImageOpResult", 1, "request_id", "string"},
    {"ImageOpResult", 2, "success", "bool"},
    {"ImageOpResult", 3, "error_message", "string"},
    {"ImageOpResult", 4, "image_id", "string"},
    {"ImageOpResult", 5, "reclaimed_bytes", "int64"},
    {"NetworkSummary", 1, "id", "string"},
    {"NetworkSummary", 2, "name", "string"},
    {"NetworkSummary", 3, "driver", "string"},
    {"NetworkSummary", 4, "scope", "string"},
    {"NetworkSummary", 5, "internal", "bool"},
    {"NetworkSummary", 6, "labels", "map<string,string>"},
    {"NetworkSummary", 7, "container_ids", "repeated string"},
    {"CreateNetworkCommand", 1, "request_id", "string"},
    {"CreateNetworkCommand", 2, "server_id", "string"},
    {"CreateNetworkCommand", 3, "name", "string"},
    {"CreateNetworkCommand", 4, "driver", "string"},
    {"CreateNetworkCommand", 5, "internal", "bool"},
    {"CreateNetworkCommand", 6, "labels", "map<string,string>"},
    {"ConnectContainerToNetworkCommand", 1, "request_id", "string"},
    {"ConnectContainerToNetworkCommand", 2, "server_id", "string"},
    {"ConnectContainerToNetworkCommand", 3, "network_id", "string"},
    {"ConnectContainerToNetworkCommand", 4, "container_id", "string"},
    {"NetworkOpResult", 1, "request_id", "string"},
    {"NetworkOpResult", 2, "success", "bool"},
    {"NetworkOpResult", 3, "error_message", "string"},
    {"NetworkOpResult", 4, "network_id", "string"},
    {"VolumeSummary", 1, "name", "string"},
    {"VolumeSummary", 2, "driver", "string"},
    {"VolumeSummary", 3, "mountpoint", "string"},
    {"VolumeSummary", 4, "labels", "map<string,string>"},
    {"VolumeSummary", 5, "size_bytes", "int64"},
    {"VolumeSummary", 6, "in_use_by", "repeated string"},
    {"VolumeSummary", 7, "created_unix", "int64"},
    {"CreateVolumeCommand", 1, "request_id", "string"},
    {"CreateVolumeCommand", 2, "server_id", "string"},
    {"CreateVolumeCommand", 3, "name", "string"},
    {"CreateVolumeCommand", 4, "driver", "string"},
    {"CreateVolumeCommand", 5, "labels", "map<string,string>"},
    {"RemoveVolumeCommand", 1, "request_id", "string"},
    {"RemoveVolumeCommand", 2, "server_id", "string"},
    {"RemoveVolumeCommand", 3, "name", "string"},
    {"RemoveVolumeCommand", 4, "force", "bool"},
    {"VolumeDetail", 1, "request_id", "string"},
    {"VolumeDetail", 2, "found", "bool"},
    {"VolumeDetail", 3, "error_message", "string"},
    {"VolumeDetail", 4, "volume", "VolumeSummary"},
    {"VolumeOpResult", 1, "request_id", "string"},
    {"VolumeOpResult", 2, "success", "bool"},
    {"VolumeOpResult", 3, "error_message", "string"},
    {"VolumeOpResult", 4, "name", "string"},
    {"VolumeFileCommand", 1, "request_id", "string"},
    {"VolumeFileCommand", 2, "server_id", "string"},
    {"VolumeFileCommand", 3, "volume_name", "string"},
    {"VolumeFileCommand", 4, "operation", "string"},
    {"VolumeFileCommand", 5, "path", "string"},
    {"VolumeFileCommand", 6, "content", "bytes"},
    {"VolumeFileCommand", 7, "target_volume", "string"},
    {"VolumeFileEntry", 1, "name", "string"},
    {"VolumeFileEntry", 2, "is_directory", "bool"},
    {"VolumeFileEntry", 3, "is_symlink", "bool"},
    {"VolumeFileEntry", 4, "size_bytes", "int64"},
    {"VolumeFileResult", 1, "request_id", "string"},
    {"VolumeFileResult", 2, "success", "bool"},
    {"VolumeFileResult", 3, "error_message", "string"},
    {"VolumeFileResult", 4, "entries", "repeated VolumeFileEntry"},
    {"VolumeFileResult", 5, "content", "bytes"},
    {"StreamLogsCommand", 1, "request_id", "string"},
    {"StreamLogsCommand", 2, "server_id", "string"},
    {"StreamLogsCommand", 3, "container_id", "string"},
    {"StreamLogsCommand", 4, "follow", "bool"},
    {"StreamLogsCommand", 5, "tail_lines", "int32"},
    {"StreamLogsCommand", 6, "since_unix", "int64"},
    {"StreamLogsCommand", 7, "until_unix", "int64"},
    {"LogLine", 1, "timestamp_unix_nano", "int64"},
    {"LogLine", 2, "stream", "string"},
    {"LogLine", 3, "message", "string"},
    {"LogChunk", 1, "request_id", "string"},
    {"LogChunk", 2, "container_id", "string"},
    {"LogChunk", 3, "lines", "repeated LogLine"},
    {"LogChunk", 4, "done", "bool"},
    {"LogChunk", 5, "error_message", "string"},
    {"StopStreamCommand", 1, "request_id", "string"},
    {"ListEventsCommand", 1, "request_id", "string"},
    {"ListEventsCommand", 2, "server_id", "string"},
    {"ListEventsCommand", 3, "container_id", "string"},
    {"ListEventsCommand", 4, "since_unix", "int64"},
    {"ListEventsCommand", 5, "until_unix", "int64"},
    {"ContainerEvent", 1, "timestamp_unix", "int64"},
    {"ContainerEvent", 2, "type", "string"},
    {"ContainerEvent", 3, "action", "string"},
    {"ContainerEvent", 4, "container_id", "string"},
    {"ContainerEvent", 5, "container_name", "string"},
    {"EventListResult", 1, "request_id", "string"},
    {"EventListResult", 2, "events", "repeated ContainerEvent"},
    {"EventListResult", 3, "error_message", "string"},
    {"ExecStartCommand", 1, "request_id", "string"},
    {"ExecStartCommand", 2, "server_id", "string"},
    {"ExecStartCommand", 3, "container_id", "string"},
    {"ExecStartCommand", 4, "cmd", "repeated string"},
    {"ExecStartCommand", 5, "cols", "uint32"},
    {"ExecStartCommand", 6, "rows", "uint32"},
    {"ExecStartCommand", 7, "host_shell", "bool"},
    {"ExecStartCommand", 8, "input", "optional bytes"},
    {"ExecInputCommand", 1, "request_id", "string"},
    {"ExecInputCommand", 2, "data", "bytes"},
    {"ExecInputCommand", 3, "resize_cols", "uint32"},
    {"ExecInputCommand", 4, "resize_rows", "uint32"},
    {"ExecOutputChunk", 1, "request_id", "string"},
    {"ExecOutputChunk", 2, "data", "bytes"},
    {"ExecOutputChunk", 3, "done", "bool"},
    {"ExecOutputChunk", 4, "exit_code", "int64"},
    {"ExecOutputChunk", 5, "error_message", "string"},
    {"ExecOutputChunk", 6, "is_stderr", "bool"},
    {"BuildImageCommand", 1, "build_id", "string"},
    {"BuildImageCommand", 2, "deployment_id", "string"},
    {"BuildImageCommand", 3, "image_tag", "string"},
    {"BuildImageCommand", 4, "repo_url", "string"},
    {"BuildImageCommand", 5, "git_ref", "string"},
    {"BuildImageCommand", 6, "git_commit", "string"},
    {"BuildImageCommand", 7, "git_username", "string"},
    {"BuildImageCommand", 8, "git_token", "string"},
    {"BuildImageCommand", 9, "context_path", "string"},
    {"BuildImageCommand", 10, "dockerfile", "string"},
    {"BuildImageCommand", 11, "target", "string"},
    {"BuildImageCommand", 12, "build_args", "map<string,string>"},
    {"BuildImageCommand", 13, "labels", "map<string,string>"},
    {"BuildImageCommand", 14, "no_cache", "bool"},
    {"BuildImageCommand", 15, "timeout_seconds", "int32"},
    {"BuildImageCommand", 16, "settings_key", "string"},
    {"BuildStatus", 1, "build_id", "string"},
    {"BuildStatus", 2, "phase", "BuildPhase"},
    {"BuildStatus", 3, "message", "string"},
    {"BuildStatus", 4, "log", "string"},
    {"BuildStatus", 5, "log_seq", "int64"},
    {"BuildStatus", 6, "image_id", "string"},
    {"BuildStatus", 7, "reused", "bool"},
    {"ListImagesCommand", 1, "request_id", "string"},
    {"ListImagesCommand", 2, "server_id", "string"},
    {"ListNetworksCommand", 1, "request_id", "string"},
    {"ListNetworksCommand", 2, "server_id", "string"},
    {"NetworkListResult", 1, "request_id", "string"},
    {"NetworkListResult", 2, "networks", "repeated NetworkSummary"},
    {"NetworkListResult", 3, "error_message", "string"},
    {"RemoveNetworkCommand", 1, "request_id", "string"},
    {"RemoveNetworkCommand", 2, "server_id", "string"},
    {"RemoveNetworkCommand", 3, "network_id", "string"},
    {"DisconnectContainerFromNetworkCommand", 1, "request_id", "string"},
    {"DisconnectContainerFromNetworkCommand", 2, "server_id", "string"},
    {"DisconnectContainerFromNetworkCommand", 3, "network_id", "string"},
    {"DisconnectContainerFromNetworkCommand", 4, "container_id", "string"},
    {"DisconnectContainerFromNetworkCommand", 5, "force", "bool"},
    {"ListVolumesCommand", 1, "request_id", "string"},
    {"ListVolumesCommand", 2, "server_id", "string"},
    {"VolumeListResult", 1, "request_id", "string"},
    {"VolumeListResult", 2, "volumes", "repeated VolumeSummary"},
    {"VolumeListResult", 3, "error_message", "string"},
    {"InspectVolumeCommand", 1, "request_id", "string"},
    {"InspectVolumeCommand", 2, "server_id", "string"},
    {"InspectVolumeCommand", 3, "name", "string"},
};

// One expected enumeration with its values in declaration order. The order is part of the check,
// because the Enumerations test walks the descriptor and this vector by the same index.
struct EnumRow {
  // Top-level enum name without the package, as FindEnumTypeByName expects.
  const char* name;
  // Pairs of value name and wire number. The full list is required, since the test compares the
  // number of values before it looks at any of them.
  std::vector<std::pair<const char*, int>> values;
};

// This table is checked only from table to schema, so the Enumerations test by itself would not
// notice an additional enum. The enum_type_count() check in FileAndCounts closes that gap: it
// expects 4, which is the number of rows here. A new enum needs both a row and a higher count.
const EnumRow kEnums[] = {
    {"DeployPhase",
     {{"DEPLOY_PHASE_UNSPECIFIED", 0},
      {"DEPLOY_PHASE_PENDING", 1},
      {"DEPLOY_PHASE_PULLING", 2},
      {"DEPLOY_PHASE_CREATING", 3},
      {"DEPLOY_PHASE_RUNNING", 4},
      {"DEPLOY_PHASE_FAILED", 5},
      {"DEPLOY_PHASE_VERIFYING", 6},
      {"DEPLOY_PHASE_HEALTHY", 7},
      {"DEPLOY_PHASE_UNHEALTHY", 8},
      {"DEPLOY_PHASE_ROLLED_BACK", 9}}},
    {"TaskPhase",
     {{"TASK_PHASE_UNSPECIFIED", 0},
      {"TASK_PHASE_RUNNING", 1},
      {"TASK_PHASE_COMPLETED", 2},
      {"TASK_PHASE_FAILED", 3}}},
    {"ContainerAction",
     {{"CONTAINER_ACTION_UNSPECIFIED", 0},
      {"CONTAINER_ACTION_START", 1},
      {"CONTAINER_ACTION_STOP", 2},
      {"CONTAINER_ACTION_RESTART", 3},
      {"CONTAINER_ACTION_PAUSE", 4},
      {"CONTAINER_ACTION_RESUME", 5},
      {"CONTAINER_ACTION_KILL", 6},
      {"CONTAINER_ACTION_REMOVE", 7}}},
    {"BuildPhase",
     {{"BUILD_PHASE_UNSPECIFIED", 0},
      {"BUILD_PHASE_QUEUED", 1},
      {"BUILD_PHASE_CLONING", 2},
      {"BUILD_PHASE_BUILDING", 3},
      {"BUILD_PHASE_SUCCEEDED", 4},
      {"BUILD_PHASE_FAILED", 5},
      {"BUILD_PHASE_CANCELLED", 6}}},
};

// Reaches the file descriptor through a generated message class, so the tests examine the schema
// that was compiled into this binary and not a .proto file read from disk. The descriptor belongs
// to protobuf's generated pool and lives as long as the process, so callers keep plain pointers
// and must not delete them.
const pb::FileDescriptor* File() {
  return agent::v1::AgentMessage::descriptor()->file();
}

// Removes the package prefix so that names match the short notation of the tables.
// "agent.v1.Heartbeat" becomes "Heartbeat", while "google.protobuf.Timestamp" does not begin with
// the prefix and is returned unchanged.
std::string ShortName(const std::string& full) {
  const std::string prefix = "agent.v1.";
  // rfind with a start position of 0 can match only at index 0, which makes it a starts-with test.
  // A package name occurring later in the string is left alone.
  return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
}

// Names the type of a field without its label (repeated, optional or map). Describe() adds the
// label, and also calls this on the key and value fields of a map entry.
std::string BaseType(const pb::FieldDescriptor* f) {
  // Message and enum fields have to be handled before type_name(), which reports just the kind,
  // "message" or "enum", for them. message_type() and enum_type() return null for fields of other
  // kinds, so the two tests select the right branch.
  if (f->message_type()) return ShortName(f->message_type()->full_name());
  if (f->enum_type()) return ShortName(f->enum_type()->full_name());
  // Only scalars get here, and for them type_name() is the .proto keyword, such as "string",
  // "uint64" or "bytes".
  return f->type_name();
}

// The same notation as the tables above.
std::string Describe(const pb::FieldDescriptor* f) {
  // The map test must come first. Protobuf represents a map field as a repeated field of a
  // synthesized entry message, so is_repeated() is true for it as well. With the order reversed,
  // DeployStackCommand.env would read "repeated DeployStackCommand.EnvEntry" instead of
  // "map<string,string>".
  if (f->is_map()) {
    const auto* entry = f->message_type();
    // The entry message has a key field and a value field, and each is named by BaseType. For
    // DeployStackCommand.replicas these are string and int32, which gives "map<string,int32>".
    return "map<" + BaseType(entry->map_key()) + "," + BaseType(entry->map_value()) + ">";
  }
  if (f->is_repeated()) return "repeated " + BaseType(f);
  // Asks for the written keyword and not for presence in general. A singular message field such as
  // Heartbeat.resources tracks presence without the keyword and is listed in the tables by its
  // bare type, whereas ResourceSnapshot.used_memory_bytes was declared optional and yields
  // "optional uint64".
  if (f->has_optional_keyword()) return "optional " + BaseType(f);
  return BaseType(f);
}

// Pins the totals that the table-driven tests build on. Any structural change to the schema has to
// be reflected here too: a new command message added to ControlMessage as number 37, for instance,
// needs its own rows and a ControlMessage row in kFields, 78 instead of 77 below, and 37 instead
// of 36 in EnvelopesAreSingleOneofs.
TEST(AgentSchema, FileAndCounts) {
  const auto* file = File();
  // The path is the one under which protoc was given the file, so generating the code from a
  // different import root would change this name even with identical contents.
  EXPECT_EQ(file->name(), "agent/v1/agent.proto");
  // The package is part of each full message name and of the method paths sent by gRPC, so
  // changing it breaks compatibility with peers although no field number moves.
  EXPECT_EQ(file->package(), "agent.v1");
  // The syntax decides the presence and enum behavior that WireRules relies on: implicit presence
  // for plain scalars and open enumerations.
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // ASSERT and not EXPECT, because the next line indexes dependency 0 and must not run when there
  // is none. The single import supplies the Timestamp type used by Heartbeat.sent_at and
  // DeployStatus.updated_at.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  // Counts top-level messages only. The entry messages that protobuf synthesizes for map fields
  // are nested inside their owners, so they are not part of the 77 and are counted separately
  // below.
  EXPECT_EQ(file->message_type_count(), 77);
  EXPECT_EQ(file->enum_type_count(), 4);

  // Total of nested types over all messages. Since each nested type must be a map entry, this is
  // also the number of map fields in the schema.
  int map_entries = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    // Enums declared inside a message would not be included in file->enum_type_count(), so they
    // are ruled out here for the count of 4 to cover the whole schema.
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
    for (int j = 0; j < m->nested_type_count(); ++j) {
      // The map_entry option is set by the compiler on the entry types it generates for map
      // fields. A message nested by hand lacks it and fails here, which keeps every real message
      // at the top level where the kFields test can see it.
      EXPECT_TRUE(m->nested_type(j)->options().map_entry()) << m->nested_type(j)->full_name();
      ++map_entries;
    }
  }
  // One per map row in kFields. Messages with two maps count twice: DeployStackCommand contributes
  // env and replicas, and BuildImageCommand contributes build_args and labels. Adding or removing
  // a map field changes this number.
  EXPECT_EQ(map_entries, 13);
}

// Compares schema and tables in both directions. The first loop proves that each row exists in the
// schema and collects the numbers seen per message. The second loop proves that the schema holds
// nothing more. Because every collected number is known to exist, equal counts are enough to show
// that the two sets of numbers are the same.
TEST(AgentSchema, EveryFieldMatchesTheTables) {
  // Message name to the field numbers listed for it. A set is used so that a row entered twice
  // counts once and cannot hide a field that has no row.
  std::map<std::string, std::set<int>> expected_numbers;
  for (const auto& row : kFields) {
    // Adds for example "Heartbeat.sent_at" to any failure in this iteration. Without it a mismatch
    // would not say which of the several hundred rows caused it, as the checks share the same
    // source lines.
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    const auto* m = File()->FindMessageTypeByName(row.message);
    // A null descriptor would be dereferenced by the next lookup, so the test stops here. The
    // remaining rows are then not examined, and further differences may appear only after this one
    // is resolved.
    ASSERT_NE(m, nullptr) << "missing message";
    const auto* f = m->FindFieldByNumber(row.number);
    ASSERT_NE(f, nullptr) << "missing field number " << row.number;
    // Name and type are checked with EXPECT, so a row that is wrong in both reports both and the
    // loop goes on to the next row.
    EXPECT_EQ(f->name(), row.name);
    EXPECT_EQ(Describe(f), row.type);
    // Creates the set for a message on its first row. A message without fields would never get an
    // entry, so it would be reported as unexpected by the second loop.
    expected_numbers[row.message].insert(row.number);
  }
  // Nothing beyond the tables: no extra messages, no extra fields.
  EXPECT_EQ(expected_numbers.size(), static_cast<size_t>(File()->message_type_count()));
  // The reverse direction, from schema to tables. It depends on expected_numbers being complete,
  // which holds because a failed ASSERT in the loop above has already left the test.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const auto* m = File()->message_type(i);
    auto it = expected_numbers.find(m->name());
    // Has to stop the test, since the line after it reads it->second and the end iterator must not
    // be dereferenced.
    ASSERT_NE(it, expected_numbers.end()) << "unexpected message " << m->name();
    // Shows up a field that was added to the .proto but not to kFields. If Ack gained a second
    // field, field_count() would be 2 against a set of size 1. The cast avoids comparing signed
    // with unsigned.
    EXPECT_EQ(static_cast<size_t>(m->field_count()), it->second.size()) << m->name();
  }
}

// The two messages exchanged over the Session stream must each consist of one oneof and nothing
// else, so that a message carries at most one payload. Fields outside the oneof, or a second
// oneof, would allow combinations that payload_case() does not describe.
TEST(AgentSchema, EnvelopesAreSingleOneofs) {
  // An envelope and the number of alternatives it should have. The numbers equal the count of
  // kFields rows for that message, 19 and 36, and must be raised together with them.
  struct Case {
    const pb::Descriptor* d;
    int members;
  };
  // Both elements are spelled out as Case so that the braces deduce to an initializer list the
  // loop can iterate over.
  for (auto [d, members] : {Case{agent::v1::AgentMessage::descriptor(), 19},
                            Case{agent::v1::ControlMessage::descriptor(), 36}}) {
    SCOPED_TRACE(d->name());
    // The real count leaves out the synthetic oneofs that protobuf creates for proto3 `optional`
    // fields. It also guards the access to index 0 on the next line.
    ASSERT_EQ(d->real_oneof_decl_count(), 1);
    const auto* oneof = d->oneof_decl(0);
    // The oneof name does not travel on the wire, but the generated API is derived from it:
    // payload_case() and PAYLOAD_NOT_SET, used in WireRules, come from this name.
    EXPECT_EQ(oneof->name(), "payload");
    // This and the following check work as a pair. If the oneof has 19 members and the message has
    // 19 fields, no field can lie outside the oneof. Either check alone would miss a field
    // declared next to it.
    EXPECT_EQ(oneof->field_count(), members);
    EXPECT_EQ(d->field_count(), members);
  }
  // Elsewhere the only oneofs are the synthetic ones behind `optional`.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const auto* m = File()->message_type(i);
    // Descriptors are unique within a pool, so comparing addresses is enough to recognize the two
    // envelopes.
    if (m == agent::v1::AgentMessage::descriptor() || m == agent::v1::ControlMessage::descriptor())
      continue;
    // Counting with oneof_decl_count() would fail here for ResourceSnapshot and ExecStartCommand,
    // whose optional fields are each backed by a synthetic oneof. The real count is 0 for both.
    EXPECT_EQ(m->real_oneof_decl_count(), 0) << m->name();
  }
}

// Checks each enum by position, comparing name and number, so a value that was inserted, reordered
// or renumbered is found. Moving a value in the .proto without changing its number also fails,
// although the encoding would be unaffected.
TEST(AgentSchema, Enumerations) {
  for (const auto& row : kEnums) {
    SCOPED_TRACE(row.name);
    const auto* e = File()->FindEnumTypeByName(row.name);
    ASSERT_NE(e, nullptr);
    // Equal sizes are required before the loop, because value(i) must not be called with an index
    // beyond the last value. The check also reveals a value added to the schema alone, which
    // comparing only the listed entries would miss.
    ASSERT_EQ(static_cast<size_t>(e->value_count()), row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(e->value(static_cast<int>(i))->name(), row.values[i].first);
      EXPECT_EQ(e->value(static_cast<int>(i))->number(), row.values[i].second);
    }
  }
}

// Checks service name, method names, message types and streaming modes. These determine how a call
// is addressed and framed, so two builds that differ in any of them cannot complete the call even
// when all messages agree.
TEST(AgentSchema, Service) {
  // Stops before service(0) is read if the file declares no service.
  ASSERT_EQ(File()->service_count(), 1);
  const auto* s = File()->service(0);
  EXPECT_EQ(s->full_name(), "agent.v1.AgentSession");
  // Together with the two lookups by name this excludes further methods, while leaving the
  // declaration order of the two free.
  ASSERT_EQ(s->method_count(), 2);
  const auto* enroll = s->FindMethodByName("Enroll");
  ASSERT_NE(enroll, nullptr);
  EXPECT_EQ(enroll->input_type()->name(), "EnrollRequest");
  EXPECT_EQ(enroll->output_type()->name(), "EnrollResponse");
  // Neither side streams, so Enroll is a plain unary call: one request and one response.
  EXPECT_FALSE(enroll->client_streaming());
  EXPECT_FALSE(enroll->server_streaming());
  const auto* session = s->FindMethodByName("Session");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->input_type()->name(), "AgentMessage");
  EXPECT_EQ(session->output_type()->name(), "ControlMessage");
  // Both directions stream, which makes Session bidirectional: AgentMessage flows from client to
  // server and ControlMessage flows back on the same call.
  EXPECT_TRUE(session->client_streaming());
  EXPECT_TRUE(session->server_streaming());
}

// Proto3 rules the protocol leans on: zero values stay off the wire, `optional`
// keeps presence, and an unknown enumeration number survives decoding.
TEST(AgentSchema, WireRules) {
  // Plain proto3 scalars have no presence. Setting containers_included to false leaves the same
  // state as never setting it, so a receiver cannot tell the two apart and the message encodes to
  // 0 bytes.
  agent::v1::Heartbeat hb;
  hb.set_server_id("");
  hb.set_containers_included(false);
  EXPECT_EQ(hb.ByteSizeLong(), 0u);
  // A message field does have presence even without the `optional` keyword, so the absence of
  // resources is visible to the receiver.
  EXPECT_FALSE(hb.has_resources());
  // Reading an unset message field returns the default instance and not a null reference, so
  // num_cpus() is 0. The const accessor does not set the field either. Code that must tell "no
  // snapshot" from "zero" has to ask has_resources() first.
  EXPECT_EQ(hb.resources().num_cpus(), 0u);

  // The counterpart to the heartbeat above: an optional field explicitly set to 0 is written. Here
  // that takes two bytes, the tag 0x38 (field 7, varint) and the value 0x00.
  agent::v1::ResourceSnapshot with_zero;
  with_zero.set_used_memory_bytes(0);
  agent::v1::ResourceSnapshot decoded;
  ASSERT_TRUE(decoded.ParseFromString(with_zero.SerializeAsString()));
  // The explicit zero arrives as present, while used_disk_bytes, which was never set, stays
  // absent. If the `optional` keyword were dropped from the .proto, a measured zero and a missing
  // measurement would become the same thing.
  EXPECT_TRUE(decoded.has_used_memory_bytes());
  EXPECT_FALSE(decoded.has_used_disk_bytes());

  agent::v1::DeployStatus st;
  // 42 lies outside the declared range 0 to 9 of DeployPhase and plays the part of a phase
  // introduced by a newer peer.
  st.set_phase(static_cast<agent::v1::DeployPhase>(42));
  agent::v1::DeployStatus st2;
  ASSERT_TRUE(st2.ParseFromString(st.SerializeAsString()));
  // Proto3 enums are open, so the parser keeps the number in the field instead of replacing it
  // with 0. Code that switches over the phase therefore has to expect values that match no named
  // case.
  EXPECT_EQ(static_cast<int>(st2.phase()), 42);

  // An envelope without a payload serializes to zero bytes, and zero bytes parse successfully. A
  // successful parse thus does not mean that there is something to dispatch, and receivers must
  // handle PAYLOAD_NOT_SET.
  agent::v1::AgentMessage empty;
  agent::v1::AgentMessage empty2;
  ASSERT_TRUE(empty2.ParseFromString(empty.SerializeAsString()));
  EXPECT_EQ(empty2.payload_case(), agent::v1::AgentMessage::PAYLOAD_NOT_SET);
}

// The generated stub must put exactly the protocol's method names on the wire:
// a generic server on loopback records what arrives.
class RecordingService : public grpc::CallbackGenericService {
 public:
  // gRPC calls this once for each incoming call that no registered service claims, which here
  // means all of them. It notes the method path and answers with a reactor that refuses the call
  // at once, so no message types are needed on the server side.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      // gRPC invokes this on its own threads while the test body runs on another, so access to the
      // list is locked. The inner block releases the lock before the reactor is created.
      std::lock_guard<std::mutex> g(mu);
      methods.push_back(ctx->method());
    }
    // Ends the call without reading any request. Finish() may be called from the constructor
    // because gRPC holds back operations started before the reactor is bound to its call.
    class Refuse : public grpc::ServerGenericBidiReactor {
     public:
      Refuse() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "recorded")); }
      // OnDone is the last callback a reactor receives, so this is where it may delete itself. It
      // must therefore be created with new, as below. gRPC does not free the reactor itself.
      void OnDone() override { delete this; }
    };
    return new Refuse;
  }
  // Guards methods. The test body takes it as well before reading the list.
  std::mutex mu;
  // Full method paths in order of arrival, one entry per call and without removing duplicates.
  std::vector<std::string> methods;
};

// Complements the Service test, which looks at descriptors only. Here the generated stub makes
// real calls to a server that knows nothing about the schema, and the paths it received are
// compared as text.
TEST(AgentSchema, FullMethodNamesOnTheWire) {
  // Declared before the server so that it is destroyed after it. The server keeps only a pointer
  // to the service.
  RecordingService generic;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
  // number is written to port during BuildAndStart(), hence it must not be read before that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&generic);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // Stays 0 if the address could not be bound, in which case there is nothing for the channel to
  // connect to.
  ASSERT_GT(port, 0);

  // The channel connects lazily, so creating it cannot fail visibly. A connection problem would
  // appear as the status of the first call.
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = agent::v1::AgentSession::NewStub(channel);
  {
    // A ClientContext belongs to a single call and cannot be reused, which is why each of the two
    // calls has its own scope and context.
    grpc::ClientContext ctx;
    // The calls are blocking. With a deadline, a server that never answers produces
    // DEADLINE_EXCEEDED after ten seconds and a failed check instead of a hanging test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    agent::v1::EnrollRequest req;
    agent::v1::EnrollResponse resp;
    auto status = stub->Enroll(&ctx, req, &resp);
    // The refusal sent by the recording service. The code alone does not prove that the service
    // was reached, since gRPC also uses UNIMPLEMENTED for unknown methods. The recorded list at
    // the end supplies that proof.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // Opening the stream is enough to send the method path, so no message has to be written. The
    // stream refers to ctx and is declared after it, so it is destroyed first.
    auto stream = stub->Session(&ctx);
    agent::v1::ControlMessage msg;
    // False means that the stream has ended without a further message, but not why. The reason is
    // available only from Finish().
    EXPECT_FALSE(stream->Read(&msg));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // Waits for the calls in progress to complete, so no reactor is being created any more when the
  // list is read.
  server->Shutdown();
  std::lock_guard<std::mutex> g(generic.mu);
  // Compares the whole vector, so a missing, additional or reordered call fails as well as a wrong
  // name. The order is fixed because Enroll has returned before Session starts. Each path has the
  // form slash, package and service, slash, method.
  EXPECT_EQ(generic.methods, (std::vector<std::string>{"/agent.v1.AgentSession/Enroll",
                                                       "/agent.v1.AgentSession/Session"}));
}

}  // namespace
