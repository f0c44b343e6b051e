#pragma once
// For tests: stops a whole PostgreSQL server (postmaster and every backend)
// with SIGSTOP, as when its host stalls, and resumes it when destroyed. Needs
// the right to signal the server's processes (root in the test containers).
// Every other test shares that server: register a case using this as SERIAL
// (vl_test), so ctest runs it with nothing beside it.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/shared/pg/pg.h"

namespace vl::pg::testing {

class StalledServer {
 public:
  explicit StalledServer(Conn& c) {
    auto dir = c.Exec(Context::Background(), "SHOW data_directory");
    if (!dir) return;
    std::ifstream f((*dir)[0].Text(0) + "/postmaster.pid");
    int postmaster = 0;
    f >> postmaster;
    if (postmaster <= 0) return;
    pids_.push_back(postmaster);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream st(e.path() / "stat");
      std::string line;
      if (!std::getline(st, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == postmaster) pids_.push_back(std::stoi(e.path().filename().string()));
    }
    for (int p : pids_) ::kill(p, SIGSTOP);
  }
  ~StalledServer() {
    for (int p : pids_) ::kill(p, SIGCONT);
  }
  bool ok() const { return !pids_.empty(); }

 private:
  std::vector<int> pids_;
};

}  // namespace vl::pg::testing
