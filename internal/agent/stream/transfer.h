#pragma once
// Backup archives moved to and from the control plane over HTTP(S), outside
// the session: PUT of a stream produced while it is sent, GET into a sink.
// Authenticated by the agent credential; redirects never followed; plain http
// only to loopback, where proxies are never used.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::stream {

struct TransferClient {
  // The certificates of the configured CA file as PEM, read when the client
  // is built; each transfer trusts the system's roots plus these. Empty: the
  // system's store alone.
  std::string caExtraPEM;
};

Result<std::shared_ptr<TransferClient>> backupHTTPClient(const std::string& caFile);
Status validateBackupURL(const std::string& url);
// `produce` fills the buffer, 0 at the end; its failure aborts the upload (the
// body never ends cleanly) and is the upload's error.
Status uploadBlob(const Context& ctx, const TransferClient& c, const std::string& url,
                  const std::string& credential,
                  const std::function<Result<size_t>(char*, size_t)>& produce);
// The body of a 200 answer goes to `sink` as it arrives.
Status downloadBlob(const Context& ctx, const TransferClient& c, const std::string& url,
                    const std::string& credential,
                    const std::function<Status(std::string_view)>& sink);

}  // namespace vl::agent::stream
