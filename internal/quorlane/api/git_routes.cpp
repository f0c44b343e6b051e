// Git repositories, Compose files from Git, push webhooks and the fleet Git report.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers GitRoutes(const Deps& d) {
  PatternHandlers out = GitRepositoryRoutes(d);
  out.merge(ComposeGitRoutes(d));
  out.merge(GitReportRoutes(d));
  out.merge(GitWebhookRoutes(d));
  return out;
}

}  // namespace vl::api
