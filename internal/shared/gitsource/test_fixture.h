#pragma once
// The remote the package's tests read: bare repositories built by the git CLI,
// served over smart HTTP on 127.0.0.1, with or without Basic authentication.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"

namespace vl::gitsource {

class GitRemoteTest : public ::testing::Test {
 protected:
  // Builds "app.git":
  //   main:      first (compose.yml=v1) -> second (compose.yml=v2) -> big (exact.bin, over.bin)
  //   release:   branch at "second"; the tag "release" is at "first"
  //   feature/x: branch at "first"
  //   other:     one commit beyond "first" that only it has (only-other.txt)
  //   tags: v1.0 (annotated, at first), light (lightweight, at first),
  //         release-1, release-9, release-10 (at second)
  void SetUp() override { Start(false); }

  void Start(bool with_auth) {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path() + "/repos";
    clones_ = tmp_.path() + "/clones";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(clones_);
    Settings s;
    s.allow_loopback_for_tests = true;
    s.temp_dir = clones_;
    SetSettings(s);
    auto out = testsupport::GitScript(tmp_.path(), R"(
      git init -q -b main work && cd work
      echo v1 > compose.yml && git add . && git commit -qm "first"
      git tag -a v1.0 -m "release 1.0" && git tag light && git tag release
      git branch feature/x
      git checkout -q -b other && echo o > only-other.txt && git add . && git commit -qm "other only"
      git checkout -q main
      echo v2 > compose.yml && git commit -qam "  second
      body text"
      git branch release
      git tag release-1 && git tag release-9 && git tag release-10
      head -c 1048576 /dev/zero | tr '\0' a > exact.bin
      head -c 1048577 /dev/zero | tr '\0' a > over.bin
      git add . && git commit -qm "big"
      git clone -q --bare . ../repos/app.git
      printf '%s %s %s %s %s %s\n' $(git rev-parse main refs/heads/release feature/x other main~2 v1.0)
    )");
    ASSERT_TRUE(out) << out.error().Message();
    std::istringstream in(*out);
    in >> main_ >> release_ >> feature_ >> other_ >> first_ >> tag_object_;
    second_ = release_;
    testsupport::GitHttpHostOptions o;
    o.project_root = root_;
    if (with_auth) {
      o.username = "oauth2";
      o.password = "s3cret-token";
    }
    auto h = testsupport::GitHttpHost::Start(o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    repo_.URL = host_->URL("app.git");
    repo_.Provider = "gitlab";
    if (with_auth) repo_.Token = "s3cret-token";
  }

  void TearDown() override {
    host_.reset();
    SetSettings(Settings{});
  }

  // Files left in the clones directory (the temporary repositories).
  size_t LeftoverClones() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(clones_)) ++n;
    return n;
  }

  testsupport::TempDir tmp_;
  std::string root_, clones_;
  std::unique_ptr<testsupport::GitHttpHost> host_;
  Repo repo_;
  std::string main_, release_, feature_, other_, first_, second_, tag_object_;
};

// The same cases with and without Basic authentication.
class GitRemoteAuthTest : public GitRemoteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

}  // namespace vl::gitsource
