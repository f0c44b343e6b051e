/*
 * Sets up a network namespace with ip commands, starts a GitHttpHost on a thread that has entered
 * it, and edits the served repositories through git scripts. Start notes in the object what it has
 * made so far, so an early return lets the destructor undo just that. Each repository is a pair: a
 * work tree beside the served root, where files are written and committed, and a bare clone under
 * the root, which receives the pushes. CreateRepo must come before Commit or Tag for the same
 * name, because it makes the work tree and its origin remote.
 */
#include "internal/shared/gitsource/testsupport/netns_git_host.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/shared/process/process.h"

namespace vl::gitsource::testsupport {

namespace {

// argv needs at least three elements: the first three name the command in the exit error, as in
// "ip netns add".
Result<std::string> run(std::vector<std::string> argv) {
  ProcessOptions po;
  po.argv = std::move(argv);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto r = RunProcess(ctx, po);
  if (!r) return Fail(r.error());
  if (auto st = CheckExit(*r, po.argv[0] + " " + po.argv[1] + " " + po.argv[2]); !st)
    return Fail(st.error());
  return r->stdout_data;
}

// Shell quoting for the repository scripts.
std::string quote(const std::string& s) {
  std::string out = "'";
  // A single quote closes the string, adds an escaped quote and opens it again, so it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Status writeFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    std::filesystem::path p = std::filesystem::path(dir) / path;
    // An empty file cannot be written this way, since empty content means removal; removing a path
    // that is not there is no error.
    if (content.empty()) {
      std::filesystem::remove(p);
      continue;
    }
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    if (!out) return Failf("write {}", p.string());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<NamespacedGitHost>> NamespacedGitHost::Start(Options opts) {
  std::unique_ptr<NamespacedGitHost> h(new NamespacedGitHost());
  const int pid = static_cast<int>(getpid());
  // The names depend on the pid alone, so a process can hold one such host at a time; a second
  // Start fails at ip netns add.
  h->ns_ = fmt::format("vlgh{}", pid);
  h->veth_ = fmt::format("vlgh{}a", pid);
  std::string peer = fmt::format("vlgh{}b", pid);
  // A /30 no other test of this machine holds (checked by its route).
  int octet = -1;
  for (int k = 0; k < 256; ++k) {
    // Starting from the pid spreads parallel processes over the range: pid 1000 tries 232 first,
    // then 233, and 255 is followed by 0.
    int n = (pid + k) % 256;
    auto routes = run({"ip", "-o", "route", "show", fmt::format("10.213.{}.0/30", n)});
    auto addrs = run({"ip", "-o", "addr", "show", "to", fmt::format("10.213.{}.0/30", n)});
    // A failing ip command counts as an occupied block.
    if (routes && addrs && routes->empty() && addrs->empty()) {
      octet = n;
      break;
    }
  }
  if (octet < 0) return Failf("no free private /30 for the Git namespace");
  std::string here = fmt::format("10.213.{}.1", octet);
  h->address_ = fmt::format("10.213.{}.2", octet);

  if (auto r = run({"ip", "netns", "add", h->ns_}); !r) return Fail(r.error());
  // Set only after the command succeeded, so the destructor never deletes a namespace this object
  // did not add.
  h->nsAdded_ = true;
  // The order matters: the peer must be moved before the ip -n commands can find it inside the
  // namespace, and it gets its address there because a link loses its addresses when it changes
  // namespace.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", h->veth_, "type", "veth", "peer", "name", peer},
      {"ip", "link", "set", peer, "netns", h->ns_},
      {"ip", "addr", "add", here + "/30", "dev", h->veth_},
      {"ip", "link", "set", h->veth_, "up"},
      {"ip", "-n", h->ns_, "addr", "add", h->address_ + "/30", "dev", peer},
      {"ip", "-n", h->ns_, "link", "set", peer, "up"},
      {"ip", "-n", h->ns_, "link", "set", "lo", "up"},
  };
  for (const auto& cmd : steps) {
    if (auto r = run(cmd); !r) return Fail(r.error());
    if (cmd[2] == "add" && cmd[1] == "link") h->vethAdded_ = true;
  }

  h->tmp_ = std::make_unique<TempDir>();
  h->root_ = h->tmp_->path() + "/repos";
  std::filesystem::create_directories(h->root_);

  // The host's listening socket, threads and http-backend processes belong
  // to the namespace of the thread that starts it: a thread of our own that
  // enters the namespace and ends afterwards.
  Result<std::unique_ptr<GitHttpHost>> started = Failf("not started");
  std::thread starter([&] {
    int target = open(("/run/netns/" + h->ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
      started = Failf("open netns: {}", strerror(errno));
      return;
    }
    // setns moves the calling thread alone, so the rest of the process keeps its own network.
    int rc = setns(target, CLONE_NEWNET);
    close(target);
    if (rc < 0) {
      started = Failf("setns: {}", strerror(errno));
      return;
    }
    GitHttpHostOptions o;
    o.project_root = h->root_;
    o.username = opts.username;
    o.password = opts.password;
    o.bind = h->address_;
    started = GitHttpHost::Start(o);
  });
  // The thread writes started through a reference, so nothing may read it before the join.
  starter.join();
  if (!started) return Fail(started.error());
  h->host_ = std::move(*started);
  return h;
}

Result<NamespacedGitHost*> NamespacedGitHost::Shared() {
  static std::mutex mu;
  static std::unique_ptr<NamespacedGitHost> shared;
  static std::optional<Error> failed;
  std::lock_guard<std::mutex> g(mu);
  if (shared) return shared.get();
  // A failed start is remembered: later tests get the same error at once instead of repeating the
  // ip commands.
  if (failed) return Fail(*failed);
  auto h = Start();
  if (!h) {
    failed = h.error();
    return Fail(h.error());
  }
  shared = std::move(*h);
  // Removed at exit, before the process's static destructors tear down the rest.
  std::atexit([] { shared.reset(); });
  return shared.get();
}

NamespacedGitHost::~NamespacedGitHost() {
  // The host stops first, so that it no longer uses the namespace when that is deleted.
  host_.reset();
  if (nsAdded_) (void)run({"ip", "netns", "del", ns_});
  if (vethAdded_) (void)run({"ip", "link", "del", veth_});  // gone with the namespace already
}

std::string NamespacedGitHost::URL(std::string_view name) const {
  return fmt::format("http://{}:{}/{}.git", address_, host_->Port(), name);
}

Result<std::string> NamespacedGitHost::CreateRepo(const std::string& name,
                                                  const std::string& branch,
                                                  const std::map<std::string, std::string>& files) {
  std::string work = root_ + "/../work-" + name;
  std::filesystem::create_directories(work);
  if (auto r = GitScript(work, "git init -q -b " + quote(branch) + " ."); !r)
    return Fail(r.error());
  if (auto st = writeFiles(work, files); !st) return Fail(st.error());
  // At least one file is needed, as git commit fails when there is nothing to commit. The other
  // commands run quietly, which leaves the id from rev-parse as the output.
  auto out = GitScript(work, "git add -A && git commit -qm 'first' && git clone -q --bare . " +
                                 quote(root_ + "/" + name + ".git") + " && git rev-parse HEAD");
  if (!out) return Fail(out.error());
  if (auto r = GitScript(work, "git remote add origin " + quote(root_ + "/" + name + ".git")); !r)
    return Fail(r.error());
  return *out;
}

Result<std::string> NamespacedGitHost::Commit(const std::string& name, const std::string& branch,
                                              const std::map<std::string, std::string>& files,
                                              const std::string& message) {
  std::string work = root_ + "/../work-" + name;
  // With -B a branch that does not exist yet starts at the commit the work tree has checked out.
  if (auto r = GitScript(work, "git checkout -q -B " + quote(branch)); !r) return Fail(r.error());
  if (auto st = writeFiles(work, files); !st) return Fail(st.error());
  // If the files change nothing, git commit fails and the chain ends before the push.
  return GitScript(work, "git add -A && git commit -qm " + quote(message) +
                             " && git push -q origin " + quote(branch) + " && git rev-parse HEAD");
}

Status NamespacedGitHost::Tag(const std::string& name, const std::string& branch,
                              const std::string& tag) {
  std::string work = root_ + "/../work-" + name;
  // git tag refuses a name that already exists, and then nothing is pushed.
  auto r = GitScript(
      work, "git tag " + quote(tag) + " " + quote(branch) + " && git push -q origin " + quote(tag));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vl::gitsource::testsupport
