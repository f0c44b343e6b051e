#pragma once
// Our smart-HTTP transport for libgit2, on libcurl. libgit2 reaches http:// and
// https:// remotes only through it: every phase of a transfer has its own time
// limit on top of the caller's context, redirects are refused, the connection
// goes only to the addresses the URL guard approved (no second name lookup), and
// a transfer stops once it has received more than its byte cap.
//
// Use: fill a TransferState, call Attach on the git_remote_callbacks of the
// remote operation, and call StartPhase before each network phase. A libgit2
// operation that fails reports the transport's reason in git_error_last().

#include <git2.h>
#include <git2/sys/transport.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/shared/context/context.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/guard.h"

namespace vl::gitsource {

struct TransferState {
  Context ctx;
  Settings settings = GetSettings();
  // When set, connections go only to these addresses of the host.
  std::optional<Approval> approval;
  // HTTP basic authentication, sent with every request when `auth` is true.
  bool auth = false;
  std::string username;
  std::string password;

  // Bytes received so far, over every request of the call.
  uint64_t received = 0;
  Clock::time_point phase_deadline = Clock::now() + settings.phase_limit;
  void StartPhase() { phase_deadline = Clock::now() + settings.phase_limit; }

  // Filled by Attach; libgit2 needs it to outlive the transport.
  git_smart_subtransport_definition definition{};
};

// Initialises libgit2 and libcurl once, and registers the transport for
// http:// and https:// process-wide (remotes used without Attach get the
// default settings, no address pinning and no authentication).
void InitGit();

// Routes the remote operation that uses `cb` through our transport with `st`.
void Attach(git_remote_callbacks& cb, TransferState& st);

// The last libgit2 error as a vl::Error ("unknown error" when there is none).
Error LastGitError(int code);

}  // namespace vl::gitsource
