/*
 * Measures CPU, memory and disk use of the host and keeps samples in a file, one JSON object per
 * line, until they are drained. CPU load comes from the difference between two readings of the
 * kernel's counters, so the Collector carries the previous reading and last result from call to
 * call under a mutex. Collect fills in what it can and reports the first failure beside the
 * figures. The Buffer rewrites its whole file on each append, oldest sample first, and a drain
 * returns the samples and removes the file; both rely on EncodeSample and DecodeSample using the
 * same keys.
 */
#include "internal/agent/health/health.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "internal/shared/files/files.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::health {

namespace {

// Reads are bounded at 1 MiB (1u << 20 bytes).
Result<std::string> readFile(const std::string& path) {
  return vl::files::ReadFile(path, 1u << 20);
}

// Both values are in bytes, converted from the kilobytes of meminfo.
struct MemInfo {
  uint64_t total = 0, available = 0;
};

Result<MemInfo> readMemInfo(const std::string& procRoot) {
  auto text = readFile(procRoot + "/meminfo");
  if (!text) return Fail(text.error());
  MemInfo m;
  bool haveTotal = false, haveAvail = false;
  std::istringstream in(*text);
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // Lines without a number as second field are skipped. "MemTotal: 16384 kB" gives key
    // "MemTotal:" with its colon and kb 16384, stored as 16777216 bytes.
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") {
      m.total = kb * 1024;
      haveTotal = true;
    } else if (key == "MemAvailable:") {
      m.available = kb * 1024;
      haveAvail = true;
    }
  }
  // Both keys are required; a default of 0 for the available memory would otherwise look like a
  // host that is completely full.
  if (!haveTotal) return Failf("{}/meminfo: no MemTotal", procRoot);
  if (!haveAvail) return Failf("{}/meminfo: no MemAvailable", procRoot);
  return m;
}

}  // namespace

// Takes a first reading as the baseline. If it fails, prev_ stays empty and the first successful
// cpuPercent returns 0 and sets the baseline itself.
Collector::Collector(std::string procRoot, std::string diskPath, Clock::duration minWindow)
    : proc_(std::move(procRoot)), disk_(std::move(diskPath)), minWindow_(minWindow) {
  if (auto t = readCPU()) prev_ = *t;
}

Result<Collector::CPUTimes> Collector::readCPU() const {
  auto text = readFile(proc_ + "/stat");
  if (!text) return Fail(text.error());
  std::istringstream in(*text);
  std::string label;
  in >> label;
  // The summary line comes first, and its label is exactly "cpu"; a per-CPU label such as "cpu0"
  // does not match.
  if (label != "cpu") return Failf("{}/stat: no cpu line", proc_);
  // user nice system idle iowait irq softirq steal (guest time is already in user).
  uint64_t v[8] = {};
  for (int i = 0; i < 8; ++i) {
    // The first four counters are mandatory. Later ones may be absent and then count as 0.
    if (!(in >> v[i])) {
      if (i < 4) return Failf("{}/stat: short cpu line", proc_);
      break;
    }
  }
  CPUTimes t;
  t.at = Clock::now();
  for (uint64_t x : v) t.total += x;
  // Busy is everything but idle (v[3]) and iowait (v[4]). For "cpu 100 0 50 800 50 0 0 0" the
  // total is 1000 and busy is 150.
  t.busy = t.total - v[3] - v[4];
  return t;
}

// Returns the load since the previous accepted reading. A call that comes too early repeats last_
// without moving prev_, so frequent callers cannot keep the window short forever.
Result<double> Collector::cpuPercent(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  auto now = readCPU();
  if (!now) return Fail(now.error());
  if (prev_ && now->at - prev_->at < minWindow_) {
    // A window of a few milliseconds says nothing (the counters move in 10 ms
    // steps): repeat the last figure, or, for the very first one, wait until the
    // window is long enough.
    if (last_) return *last_;
    auto rest = minWindow_ - (now->at - prev_->at);
    // The lock is dropped while waiting so that other callers are not held up. One of them may
    // replace prev_ meanwhile, so the code below compares the new reading with whatever prev_
    // holds after relocking.
    lk.unlock();
    ctx.Wait(rest);
    lk.lock();
    now = readCPU();
    if (!now) return Fail(now.error());
  }
  double pct = 0;
  // Requiring a growing total avoids a division by zero and an unsigned wrap. If busy goes from
  // 150 to 200 while the total goes from 1000 to 1200, the result is 50 / 200, or 25 percent; a
  // busy count that went backwards counts as 0.
  if (prev_ && now->total > prev_->total) {
    double busy = static_cast<double>(now->busy >= prev_->busy ? now->busy - prev_->busy : 0);
    double total = static_cast<double>(now->total - prev_->total);
    pct = std::clamp(busy / total * 100.0, 0.0, 100.0);
  }
  prev_ = *now;
  last_ = pct;
  return pct;
}

// A failing source does not stop the others: its fields keep their defaults and the error is
// returned next to the figures.
Collector::Collected Collector::Collect(const Context& ctx) {
  Collected out;
  HostFigures& f = out.figures;
  // Keeps the first error and ignores later ones, wrapping it with the name of the part and then
  // with "health collection".
  auto note = [&](const char* what, const Error& e) {
    if (!out.error) out.error = Wrap(Wrap(e, what), "health collection");
  };

  if (auto cpu = cpuPercent(ctx)) {
    f.CPUPercent = *cpu;
  } else {
    note("cpu", cpu.error());
  }

  // Logical CPUs: one "cpuN" line per CPU the kernel runs.
  if (auto text = readFile(proc_ + "/stat")) {
    std::istringstream in(*text);
    std::string line;
    uint32_t n = 0;
    // The summary line has a space at index 3, so the digit test leaves it out; the size test
    // keeps that index in range.
    while (std::getline(in, line))
      if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 &&
          std::isdigit(static_cast<unsigned char>(line[3])))
        ++n;
    if (n == 0) note("cpu count", Error("no cpu entries in " + proc_ + "/stat"));
    f.NumCPUs = n;
  } else {
    note("cpu count", text.error());
  }

  if (auto m = readMemInfo(proc_)) {
    f.TotalMemoryBytes = m->total;
    // Guards the unsigned subtraction: available above total gives 0 used, not a huge number.
    uint64_t used = m->total > m->available ? m->total - m->available : 0;
    f.UsedMemoryBytes = used;
    f.MemPercent =
        m->total > 0 ? static_cast<double>(used) / static_cast<double>(m->total) * 100.0 : 0.0;
  } else {
    note("mem", m.error());
  }

  struct statvfs st {};
  if (::statvfs(disk_.c_str(), &st) == 0) {
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
    uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
    // f_bfree includes blocks reserved for privileged users and f_bavail does not, so the
    // percentage is taken over used + avail, not over the total. With 1000 blocks, 300 free and
    // 250 available, used is 700 and the result is 700 / 950, about 73.7 percent.
    uint64_t used = (st.f_blocks - st.f_bfree) * bs;
    uint64_t avail = st.f_bavail * bs;
    f.TotalDiskBytes = st.f_blocks * bs;
    f.UsedDiskBytes = used;
    f.DiskPercent = used + avail > 0
                        ? static_cast<double>(used) / static_cast<double>(used + avail) * 100.0
                        : 0.0;
  } else {
    note("disk", Errorf("statvfs {}: {}", disk_, std::strerror(errno)));
  }
  return out;
}

// Shares readMemInfo, so it also fails when MemAvailable is missing, although only the total is
// returned.
Result<uint64_t> TotalMemory(const Context&, const std::string& procRoot) {
  auto m = readMemInfo(procRoot);
  if (!m) return Fail(m.error());
  return m->total;
}

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps leading zeros, and trailing ones are then cut: 500000000
    // becomes ".5". frac is not 0 here, so the loop stops at a digit.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // Offset in seconds east of UTC. The sign is split off first so that the division works on a
  // positive number: -12600 becomes "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Totals and the CPU count are left out when 0, and DecodeSample reads a missing one back as 0.
// The used figures are optionals, so "not measured" stays distinct from 0.
std::string EncodeSample(const Sample& s) {
  vl::json::OrderedJson j;
  j["recordedAt"] = FormatLocalRFC3339(s.RecordedAt);
  j["cpuPercent"] = s.Figures.CPUPercent;
  j["memPercent"] = s.Figures.MemPercent;
  j["diskPercent"] = s.Figures.DiskPercent;
  if (s.Figures.TotalMemoryBytes) j["totalMemoryBytes"] = s.Figures.TotalMemoryBytes;
  if (s.Figures.NumCPUs) j["numCpus"] = s.Figures.NumCPUs;
  if (s.Figures.TotalDiskBytes) j["totalDiskBytes"] = s.Figures.TotalDiskBytes;
  vl::json::SetOptional(j, "usedMemoryBytes", s.Figures.UsedMemoryBytes);
  vl::json::SetOptional(j, "usedDiskBytes", s.Figures.UsedDiskBytes);
  return vl::json::Dump(j);
}

// Only recordedAt is required. Missing percentages, totals and CPU count become 0, while missing
// used figures stay empty.
Result<Sample> DecodeSample(std::string_view line) {
  auto j = vl::json::Parse(line);
  if (!j) return Fail(j.error());
  Sample s;
  auto at = vl::json::Get<std::string>(*j, "recordedAt");
  if (!at) return Fail(at.error());
  auto t = vl::ParseRFC3339(*at);
  if (!t) return Fail(t.error());
  s.RecordedAt = *t;
  auto num = [&](const char* key, double& out) -> Status {
    auto v = vl::json::GetOptional<double>(*j, key);
    if (!v) return Fail(v.error());
    out = v->value_or(0);
    return Ok();
  };
  for (auto st : {num("cpuPercent", s.Figures.CPUPercent), num("memPercent", s.Figures.MemPercent),
                  num("diskPercent", s.Figures.DiskPercent)})
    if (!st) return Fail(st.error());
  auto tm = vl::json::GetOptional<uint64_t>(*j, "totalMemoryBytes");
  auto nc = vl::json::GetOptional<uint32_t>(*j, "numCpus");
  auto td = vl::json::GetOptional<uint64_t>(*j, "totalDiskBytes");
  auto um = vl::json::GetOptional<uint64_t>(*j, "usedMemoryBytes");
  auto ud = vl::json::GetOptional<uint64_t>(*j, "usedDiskBytes");
  if (!tm) return Fail(tm.error());
  if (!nc) return Fail(nc.error());
  if (!td) return Fail(td.error());
  if (!um) return Fail(um.error());
  if (!ud) return Fail(ud.error());
  s.Figures.TotalMemoryBytes = tm->value_or(0);
  s.Figures.NumCPUs = nc->value_or(0);
  s.Figures.TotalDiskBytes = td->value_or(0);
  s.Figures.UsedMemoryBytes = *um;
  s.Figures.UsedDiskBytes = *ud;
  return s;
}

// A file that does not exist is an empty buffer, not an error. Lines that fail to decode are
// skipped, so one damaged line does not cost the rest.
Buffer::ReadResult Buffer::readAll() const {
  ReadResult r;
  constexpr size_t kMaxLine = 64 * 1024;
  // A full buffer is a few hundred kilobytes; the bound only stops a stray file.
  auto text = vl::files::ReadFile(path_, (limit_ + 16) * kMaxLine);
  if (!text) {
    if (!text.error().Is(vl::files::ErrNotExist)) r.error = text.error();
    return r;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a final newline nl is npos, and substr then takes all that remains, so the last line
    // is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) {
      r.error = Errorf("read {}: line longer than {} bytes", path_, kMaxLine);
      return r;
    }
    if (auto s = DecodeSample(line)) r.samples.push_back(std::move(*s));
  }
  return r;
}

Status Buffer::writeAll(const std::vector<Sample>& samples) const {
  std::string data;
  for (const auto& s : samples) data += EncodeSample(s) + "\n";
  // A crash leaves the old file or the new one, never a torn mix.
  return vl::files::WriteFileAtomic(path_, data, {.mode = 0600});
}

// Writes the samples and, when the disk is full, drops the oldest until the rest fits. Shrinks the
// caller's vector and returns how many were dropped.
Result<size_t> Buffer::writeNewest(std::vector<Sample>& samples) const {
  size_t dropped = 0;
  bool oldRemoved = false;
  for (;;) {
    auto st = writeAll(samples);
    if (st) return dropped;
    if (!st.error().Is(vl::files::ErrNoSpace)) return Fail(st.error());
    if (!oldRemoved) {
      // The replacement needs room beside the old file, whose samples are all
      // in `samples` anyway: give its room back first.
      oldRemoved = true;
      ::unlink(path_.c_str());
      continue;
    }
    // With one sample, half is 0 and nothing would be removed, so the loop would never end; give
    // up with the disk error instead.
    if (samples.size() <= 1) return Fail(st.error());
    // Halving finds what fits in a few tries; the file is a few hundred kilobytes
    // at most, so the disk is what is short, not this buffer.
    size_t drop = samples.size() / 2;
    // The oldest are at the front, so the newer half survives. Five samples shrink to 3, then 2,
    // then 1.
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(drop));
    dropped += drop;
  }
}

// The returned count covers samples dropped for lack of disk space, not those trimmed here to keep
// the buffer at limit_.
Result<size_t> Buffer::Append(const Sample& s) {
  auto r = readAll();
  // Stopping on a read error keeps the existing file from being overwritten with just the new
  // sample.
  if (r.error) return Fail(*r.error);
  r.samples.push_back(s);
  if (r.samples.size() > limit_)
    r.samples.erase(r.samples.begin(), r.samples.end() - static_cast<long>(limit_));
  return writeNewest(r.samples);
}

Result<std::vector<Sample>> Buffer::DrainAll() {
  auto r = readAll();
  if (r.error) return Fail(*r.error);
  if (r.samples.empty()) return std::vector<Sample>{};
  // The file goes before the samples are handed out: if removal fails, the caller gets an error
  // and no samples, so a later drain does not deliver them twice. A file that is already gone is
  // fine.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return Failf("remove {}: {}", path_, std::strerror(errno));
  return std::move(r.samples);
}

}  // namespace vl::agent::health
