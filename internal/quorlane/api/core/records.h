#pragma once
// JSON forms of the store's records in the REST answers and stream frames,
// with members in their declared order.

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/metrics.h"
#include "internal/quorlane/store/servers.h"
#include "internal/quorlane/store/stacks.h"
#include "internal/quorlane/store/users.h"

namespace vl::api {

using OJson = nlohmann::ordered_json;

OJson ToJSON(const store::ResourceSnapshot& s);
OJson ToJSON(const store::Server& s);
OJson ToJSON(const store::ContainerState& c);
// A container of the fleet list, with its server and deployment.
OJson ToJSON(const store::FleetContainer& c);
OJson ToJSON(const store::MetricSample& s);
OJson ToJSON(const store::ContainerResourceUsage& u);
OJson ToJSON(const store::Stack& s);
// The user answer: id, email, role, createdAt (never the hash or session version).
OJson ToUserResponse(const store::User& u);

// One container of the fleet list as httpserver::EncodeJSON(ToJSON(c)) writes
// it, appended straight to `out` (the fleet list sends hundreds of thousands).
void AppendFleetContainer(std::string& out, const store::FleetContainer& c);

// The encoded answer of a server list: the same bytes as
// httpserver::EncodeJSON(ToJSONList(servers)), written straight into one buffer
// instead of through a JSON tree (the list is the heaviest read of the API).
std::string EncodeServerList(const std::vector<store::Server>& servers);

// The same bytes as EncodeServerList, keeping each server's encoded record:
// a list that differs from the last one by a few servers encodes only those.
// Not for concurrent use.
class ServerListEncoder {
 public:
  std::string Encode(const std::vector<store::Server>& servers);

 private:
  struct Part {
    store::Server server;
    std::string text;
  };
  std::unordered_map<std::string, Part> parts_;
};

template <class T>
OJson ToJSONList(const std::vector<T>& list) {
  OJson out = OJson::array();
  for (const auto& item : list) out.push_back(ToJSON(item));
  return out;
}

}  // namespace vl::api
