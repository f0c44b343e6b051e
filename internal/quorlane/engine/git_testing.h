#pragma once
// Test support: a Git repository of the test's own, served over smart HTTP on
// loopback and registered in the store, for the tests of Git-linked
// deployments. The test's thread owns it; while it lives Git may dial
// loopback, and the host stops when it goes.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

#include "internal/quorlane/store/store.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"

namespace vl::engine::testing {

class ServedGitRepository {
 public:
  ServedGitRepository() {
    gitsource::Settings s;
    s.allow_loopback_for_tests = true;
    s.temp_dir = tmp_.path();
    gitsource::SetSettings(s);
  }
  ~ServedGitRepository() {
    host_.reset();
    gitsource::SetSettings(gitsource::Settings{});
  }
  ServedGitRepository(const ServedGitRepository&) = delete;
  ServedGitRepository& operator=(const ServedGitRepository&) = delete;

  // Runs `script` in a folder of its own (it leaves bare repositories under
  // repos/ and prints commits, read into `commits` in turn), serves repos/
  // and registers repos/app.git in the store as "app".
  void Start(store::Store& st, const Context& ctx, const std::string& script,
             std::initializer_list<std::string*> commits) {
    auto out = gitsource::testsupport::GitScript(tmp_.path(), script);
    ASSERT_TRUE(out) << out.error().Message();
    std::istringstream in(*out);
    for (std::string* c : commits) in >> *c;
    auto h = gitsource::testsupport::GitHttpHost::Start({.project_root = tmp_.path() + "/repos"});
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    store::GitRepository repo{.Name = "app", .Provider = "generic", .URL = host_->URL("app.git")};
    auto id = st.CreateGitRepository(ctx, repo, "");
    ASSERT_TRUE(id) << id.error().Message();
    repo_id_ = *id;
  }

  const std::string& repo_id() const { return repo_id_; }

 private:
  gitsource::testsupport::TempDir tmp_;
  std::unique_ptr<gitsource::testsupport::GitHttpHost> host_;
  std::string repo_id_;
};

}  // namespace vl::engine::testing
