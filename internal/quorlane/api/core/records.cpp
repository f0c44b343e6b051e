/*
 * Turns store records into JSON along two routes. The ToJSON overloads build an ordered tree
 * member by member; AppendFleetContainer, EncodeServerList and ServerListEncoder write text
 * straight into a string, and must give the bytes the tree route gives, so a member added, moved
 * or made optional in one has to change the same way in the other. A server's stored snapshot is
 * the hard case: appendSnapshot tries a narrow reader for flat number objects, then a streaming
 * re-encoder, then the tree, cutting the output back after a failed try. ServerListEncoder alone
 * keeps state between calls.
 */
#include "internal/quorlane/api/core/records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

OJson ToJSON(const store::ResourceSnapshot& s) {
  OJson j = OJson::object();
  j["cpuPercent"] = s.CPUPercent;
  j["memPercent"] = s.MemPercent;
  j["diskPercent"] = s.DiskPercent;
  // For these totals 0 stands for unknown and is left out, unlike the used figures, which are
  // optionals.
  if (s.TotalMemoryBytes) j["totalMemoryBytes"] = s.TotalMemoryBytes;
  if (s.NumCPUs) j["numCpus"] = s.NumCPUs;
  if (s.TotalDiskBytes) j["totalDiskBytes"] = s.TotalDiskBytes;
  // Present means sent: a used figure of 0 is written, as the store keeps it.
  if (s.UsedMemoryBytes) j["usedMemoryBytes"] = *s.UsedMemoryBytes;
  if (s.UsedDiskBytes) j["usedDiskBytes"] = *s.UsedDiskBytes;
  return j;
}

// The order of the assignments is the order of the members in the answer; appendServer repeats it
// by hand.
OJson ToJSON(const store::Server& s) {
  OJson j = OJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["hostname"] = s.Hostname;
  j["os"] = s.OS;
  j["arch"] = s.Arch;
  j["agentVersion"] = s.AgentVersion;
  j["status"] = s.Status;
  if (s.LastHeartbeatAt) j["lastHeartbeatAt"] = FormatRFC3339(*s.LastHeartbeatAt);
  if (s.LastResources && !s.LastResources->empty()) {
    // The snapshot exactly as stored, member order included.
    auto parsed = vl::json::TryParseOrdered(*s.LastResources);
    // Text that does not parse costs the answer this one member, not the whole server.
    if (!parsed.is_discarded()) j["lastResources"] = std::move(parsed);
  }
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
  return j;
}

namespace {

OJson portJSON(const store::ContainerPort& p) {
  OJson j = OJson::object();
  if (!p.IP.empty()) j["ip"] = p.IP;
  j["privatePort"] = p.PrivatePort;
  if (p.PublicPort) j["publicPort"] = p.PublicPort;
  j["type"] = p.Type;
  return j;
}

OJson networkJSON(const store::ContainerNetwork& n) {
  OJson j = OJson::object();
  j["name"] = n.Name;
  if (!n.IPAddress.empty()) j["ipAddress"] = n.IPAddress;
  return j;
}

OJson mountJSON(const store::ContainerMount& m) {
  OJson j = OJson::object();
  j["type"] = m.Type;
  if (!m.Name.empty()) j["name"] = m.Name;
  j["source"] = m.Source;
  j["destination"] = m.Destination;
  j["readWrite"] = m.ReadWrite;
  return j;
}

// An empty list leaves the member out instead of writing []; appendList keeps the same rule for
// the direct writer.
template <class T, class F>
void setList(OJson& j, const char* key, const std::vector<T>& v, F f) {
  if (v.empty()) return;
  OJson a = OJson::array();
  for (const auto& x : v) a.push_back(f(x));
  j[key] = std::move(a);
}

}  // namespace

OJson ToJSON(const store::ContainerState& c) {
  OJson j = OJson::object();
  j["containerId"] = c.ContainerID;
  j["name"] = c.Name;
  j["state"] = c.State;
  if (c.DeploymentID) j["deploymentId"] = *c.DeploymentID;
  if (!c.Image.empty()) j["image"] = c.Image;
  if (!c.ImageID.empty()) j["imageId"] = c.ImageID;
  if (c.CreatedAt) j["createdAt"] = FormatRFC3339(*c.CreatedAt);
  if (!c.Status.empty()) j["status"] = c.Status;
  setList(j, "ports", c.Ports, portJSON);
  setList(j, "networks", c.Networks, networkJSON);
  setList(j, "mounts", c.Mounts, mountJSON);
  j["updatedAt"] = FormatRFC3339(c.UpdatedAt);
  return j;
}

// AppendFleetContainer must match this member for member, including which ones are left out when
// empty or unset.
OJson ToJSON(const store::FleetContainer& c) {
  OJson j = OJson::object();
  j["serverId"] = c.ServerID;
  j["serverName"] = c.ServerName;
  j["containerId"] = c.ContainerID;
  j["name"] = c.Name;
  j["state"] = c.State;
  if (!c.Status.empty()) j["status"] = c.Status;
  if (!c.Image.empty()) j["image"] = c.Image;
  if (!c.ImageID.empty()) j["imageId"] = c.ImageID;
  if (c.CreatedAt) j["createdAt"] = FormatRFC3339(*c.CreatedAt);
  setList(j, "ports", c.Ports, portJSON);
  setList(j, "networks", c.Networks, networkJSON);
  setList(j, "mounts", c.Mounts, mountJSON);
  if (c.DeploymentID) j["deploymentId"] = *c.DeploymentID;
  if (c.StackID) j["stackId"] = *c.StackID;
  if (c.StackName) j["stackName"] = *c.StackName;
  if (c.OwnerID) j["ownerId"] = *c.OwnerID;
  if (c.OwnerEmail) j["ownerEmail"] = *c.OwnerEmail;
  if (c.Environment) j["environment"] = *c.Environment;
  if (!c.Tags.empty()) j["tags"] = c.Tags;
  j["updatedAt"] = FormatRFC3339(c.UpdatedAt);
  return j;
}

OJson ToJSON(const store::MetricSample& s) {
  OJson j = OJson::object();
  j["recordedAt"] = FormatRFC3339(s.RecordedAt);
  j["cpuPercent"] = s.CPUPercent;
  j["memPercent"] = s.MemPercent;
  j["diskPercent"] = s.DiskPercent;
  return j;
}

OJson ToJSON(const store::ContainerResourceUsage& u) {
  OJson j = OJson::object();
  j["containerId"] = u.ContainerID;
  j["recordedAt"] = FormatRFC3339(u.RecordedAt);
  j["cpuPercent"] = u.CPUPercent;
  j["memUsageBytes"] = u.MemUsageBytes;
  j["memLimitBytes"] = u.MemLimitBytes;
  j["memPercent"] = u.MemPercent;
  j["netRxBytes"] = u.NetRxBytes;
  j["netTxBytes"] = u.NetTxBytes;
  j["blockReadBytes"] = u.BlockReadBytes;
  j["blockWriteBytes"] = u.BlockWriteBytes;
  j["pids"] = u.PIDs;
  return j;
}

OJson ToJSON(const store::Stack& s) {
  OJson j = OJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["category"] = s.Category;
  j["composeYaml"] = s.ComposeYAML;
  OJson env = OJson::object();  // map keys sorted, as the map holds them
  for (const auto& [k, v] : s.DefaultEnv) env[k] = v;
  j["defaultEnv"] = std::move(env);
  // Written even when there are no parameters, as [], unlike the lists that go through setList.
  OJson params = OJson::array();
  for (const auto& p : s.Parameters) {
    // Each inner pair starts with a string, so the library reads the braces as an object and not
    // as an array of arrays.
    params.push_back(
        OJson{{"key", p.Key}, {"label", p.Label}, {"default", p.Default}, {"secret", p.Secret}});
  }
  j["parameters"] = std::move(params);
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
  return j;
}

namespace {

// Bytes of a member name that needs no escaping: no quote, backslash or
// control, none of the HTML-sensitive <, > and &, ASCII only.
constexpr std::array<bool, 256> kPlainByte = [] {
  // Indexed by unsigned byte value. Entries from 0x80 up stay false, so a name with any non-ASCII
  // byte is left to the general path.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
// 24 bytes hold any of them and the result needs no error check.
template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Re-encodes stored JSON text while the library parses it, emitting what
// parse followed by dump would (members in their order, numbers through the
// library's own shortest form), without building the value. A repeated member
// name, which the tree would merge, makes it give up so the caller can take
// the tree path.
class CompactWriter {
 public:
  using number_integer_t = OJson::number_integer_t;
  using number_unsigned_t = OJson::number_unsigned_t;
  using number_float_t = OJson::number_float_t;
  using string_t = OJson::string_t;
  using binary_t = OJson::binary_t;

  // Appends to the caller's string and leaves partial text behind when the parse stops early; the
  // caller has to cut it back.
  explicit CompactWriter(std::string& out) : out_(out) {}

  // A repeated name and a syntax error both make sax_parse return false; this tells them apart.
  bool duplicateKey() const { return duplicate_; }

  bool null() {
    value();
    out_ += "null";
    return true;
  }
  bool boolean(bool b) {
    value();
    out_ += b ? "true" : "false";
    return true;
  }
  bool number_integer(number_integer_t v) {
    value();
    appendInteger(out_, v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    value();
    appendInteger(out_, v);
    return true;
  }
  // The source token is ignored and the number written from its value, so 12.50 and 12.5 come out
  // the same.
  bool number_float(number_float_t v, const string_t&) {
    value();
    json::AppendDouble(out_, v);
    return true;
  }
  bool string(string_t& s) {
    value();
    json::AppendString(out_, s);
    return true;
  }
  bool binary(binary_t&) { return false; }  // JSON text has none
  // The separator comes first, while the enclosing frame is still on top: the comma belongs to the
  // parent. The new frame then notes where its own names will start in keys_.
  bool start_object(std::size_t) {
    value();
    out_ += '{';
    frames_.push_back({true, true, keys_.size()});
    return true;
  }
  // Writes its own comma, since value() puts separators only between array elements, and sets
  // after_key_ so that the value that follows gets none.
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (!f.first) out_ += ',';
    f.first = false;
    // Taken after the comma, so the span covers the quoted name alone.
    size_t at = out_.size();
    json::AppendString(out_, k);
    // Equal names have equal encodings, so the written spans are compared.
    std::string_view written(out_.data() + at, out_.size() - at);
    // Nested objects have dropped their names by now, so the entries from keys_from on belong to
    // this object. An inner name may repeat an outer one: {"a": {"a": 1}} passes, {"a": 1, "a": 2}
    // stops here.
    for (size_t i = f.keys_from; i < keys_.size(); ++i) {
      if (std::string_view(out_.data() + keys_[i].first, keys_[i].second) == written) {
        duplicate_ = true;
        return false;
      }
    }
    // Offsets are stored, not views, because a later append may move the buffer of out_.
    keys_.emplace_back(at, written.size());
    out_ += ':';
    after_key_ = true;
    return true;
  }
  bool end_object() {
    out_ += '}';
    // Drops this object's names, so the enclosing object again finds just its own at the end of
    // keys_.
    keys_.resize(frames_.back().keys_from);
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    value();
    out_ += '[';
    frames_.push_back({false, true, keys_.size()});
    return true;
  }
  bool end_array() {
    out_ += ']';
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const OJson::exception&) { return false; }

 private:
  // One open object or array; `first` holds until something has been written inside it.
  struct Frame {
    bool object;
    bool first;
    size_t keys_from;  // this object's names in keys_
  };

  // The separator before a value: none after a member name, a comma between
  // array elements.
  void value() {
    // In {"a":[1,2]} the key sets the flag, the array's opening clears it, 1 finds `first` true
    // and gets no comma, and 2 gets one.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (frames_.empty()) return;
    // An array frame: inside an object a key comes before each value, so the flag has already
    // returned above.
    Frame& f = frames_.back();
    if (!f.first) out_ += ',';
    f.first = false;
  }

  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<std::pair<size_t, size_t>> keys_;  // offset and length in out_
  bool after_key_ = false;
  bool duplicate_ = false;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The shape every heartbeat stores, a flat object of numbers with plain member
// names, re-encoded without the general parser; false (with `out` untouched)
// for anything else, which the general path then takes. Numbers follow the
// library's rules: an integer that fits 64 bits stays an integer, anything
// else becomes the nearest double in the library's shortest form.
bool appendFlatNumbers(std::string& out, std::string_view t) {
  // Output is written while reading, so a refusal halfway has to cut `out` back to here for the
  // caller to try again from the same place.
  size_t mark = out.size();
  auto give_up = [&] {
    out.resize(mark);
    return false;
  };
  size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && isSpace(t[i])) ++i;
  };
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  // Views into `t`, kept to spot repeated names without allocating. A seventeenth member makes the
  // function give up.
  std::array<std::string_view, 16> names;
  size_t count = 0;
  skip();
  if (i == t.size() || t[i] != '{') return give_up();
  ++i;
  out += '{';
  skip();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    // One member per pass. After a comma the loop demands another quote, so the trailing comma in
    // {"a": 1,} ends in give_up.
    while (true) {
      // "name" with nothing to escape
      if (i == t.size() || t[i] != '"') return give_up();
      size_t from = ++i;
      while (i < t.size() && kPlainByte[static_cast<unsigned char>(t[i])]) ++i;
      if (i == t.size() || t[i] != '"') return give_up();
      std::string_view name = t.substr(from, i - from);
      ++i;
      if (count == names.size()) return give_up();
      // A repeated name would be merged by the tree. Comparing raw bytes is enough, as these names
      // hold no escapes.
      for (size_t k = 0; k < count; ++k)
        if (names[k] == name) return give_up();
      names[count++] = name;
      skip();
      if (i == t.size() || t[i] != ':') return give_up();
      ++i;
      skip();
      // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
      size_t num = i;
      if (i < t.size() && t[i] == '-') ++i;
      // A leading 0 stands alone: in 01 the 1 is left over, is neither a comma nor a closing
      // brace, and is refused below.
      if (i < t.size() && t[i] == '0') {
        ++i;
      } else if (digits() == 0) {
        return give_up();
      }
      bool integer = true;
      if (i < t.size() && t[i] == '.') {
        ++i;
        integer = false;
        if (digits() == 0) return give_up();
      }
      if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        integer = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return give_up();
      }
      const char* first = t.data() + num;
      const char* last = t.data() + i;
      // count already includes this member, so the first one gets no comma.
      if (count > 1) out += ',';
      out += '"';
      out += name;
      out += "\":";
      bool done = false;
      // Negative text is read as signed and the rest as unsigned, which keeps 18446744073709551615
      // exact; 18446744073709551616 does not fit and falls through to the double. -0 is read as
      // the integer 0 and written as 0.
      if (integer) {
        if (*first == '-') {
          int64_t v;
          auto r = std::from_chars(first, last, v);
          if (r.ec == std::errc() && r.ptr == last) {
            appendInteger(out, v);
            done = true;
          }
        } else {
          uint64_t v;
          auto r = std::from_chars(first, last, v);
          if (r.ec == std::errc() && r.ptr == last) {
            appendInteger(out, v);
            done = true;
          }
        }
      }
      if (!done) {
        double v;
        auto r = std::from_chars(first, last, v);
        // Out of range (overflow or underflow) is the general path's business.
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return give_up();
        json::AppendDouble(out, v);
      }
      skip();
      if (i < t.size() && t[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return give_up();
    }
  }
  skip();
  // Anything after the closing brace, as in {"a": 1} {}, refuses the whole text.
  if (i != t.size()) return give_up();
  out += '}';
  return true;
}

// `,"lastResources":<snapshot>` when the stored text is valid JSON, else nothing.
void appendSnapshot(std::string& out, const std::string& text) {
  // Marked before the comma, so cutting back here leaves the members already written in good form.
  size_t mark = out.size();
  out += ",\"lastResources\":";
  if (appendFlatNumbers(out, text)) return;
  CompactWriter w(out);
  // On success the writer has already appended the full text. sax_parse is strict by default, so
  // trailing characters count as a failure.
  if (OJson::sax_parse(text.begin(), text.end(), &w)) return;
  out.resize(mark);
  if (!w.duplicateKey()) return;  // not JSON: the member is left out
  auto parsed = vl::json::TryParseOrdered(text);
  // The writer stopped at the repeated name, so the text after it had not been checked and may
  // still be invalid.
  if (parsed.is_discarded()) return;
  out += ",\"lastResources\":";
  json::AppendEncoded(out, parsed);
}

// FormatRFC3339's text, written in place for the four-digit years every stored
// time has (two per server, so no temporary string each). Nothing in it needs
// escaping.
void appendTime(std::string& out, std::string_view key, SysTime t) {
  using namespace std::chrono;
  // `key` is raw text that brings its own comma, quotes and colon.
  out += key;
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down, not toward zero, so an instant before 1970 falls on the right day with a
  // remainder that is not negative: -1ns is the last day of 1969 plus 86399999999999ns, written
  // 23:59:59.999999999.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  // The digit writer below needs each half of the year within 0 to 99.
  if (year < 0 || year > 9999) {
    out += '"';
    out += FormatRFC3339(t);
    out += '"';
    return;
  }
  int64_t rest = (ns - day).count();
  int64_t nanos = rest % 1000000000;
  int64_t secs = rest / 1000000000;
  // The longest text is 32 characters: 19 for date and time, 10 for the fraction, the Z and two
  // quotes.
  char buf[40];
  char* p = buf;
  // Two digits with a leading zero; v must lie within 0 to 99.
  auto two = [&](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = '"';
  two(year / 100);
  two(year % 100);
  *p++ = '-';
  two(static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  two(static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  two(secs / 3600);
  *p++ = ':';
  two(secs / 60 % 60);
  *p++ = ':';
  two(secs % 60);
  if (nanos != 0) {
    *p++ = '.';
    // Nine digits are written and trailing zeros then dropped: 500000000 becomes .5 and 100
    // becomes .0000001. nanos is not 0 here, so at least one digit stays after the dot.
    char* frac = p;
    for (int64_t div = 100000000; div > 0; div /= 10)
      *p++ = static_cast<char>('0' + nanos / div % 10);
    while (p > frac && p[-1] == '0') --p;
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
}

// The id opens the object and is always written, so each later member can begin with its comma,
// whichever optional ones are missing.
void appendServer(std::string& out, const store::Server& s) {
  out += "{\"id\":";
  json::AppendString(out, s.ID);
  out += ",\"name\":";
  json::AppendString(out, s.Name);
  out += ",\"hostname\":";
  json::AppendString(out, s.Hostname);
  out += ",\"os\":";
  json::AppendString(out, s.OS);
  out += ",\"arch\":";
  json::AppendString(out, s.Arch);
  out += ",\"agentVersion\":";
  json::AppendString(out, s.AgentVersion);
  out += ",\"status\":";
  json::AppendString(out, s.Status);
  if (s.LastHeartbeatAt) appendTime(out, ",\"lastHeartbeatAt\":", *s.LastHeartbeatAt);
  if (s.LastResources && !s.LastResources->empty()) appendSnapshot(out, *s.LastResources);
  appendTime(out, ",\"createdAt\":", s.CreatedAt);
  out += '}';
}

// `key` goes out as it stands, punctuation included; just the value is escaped.
void appendText(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  json::AppendString(out, v);
}

// Tests for presence, not emptiness: a set but empty string is written as "", whereas plain
// strings such as Status are left out when empty.
void appendOptText(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) appendText(out, key, *v);
}

// `each` writes one element without any separator; commas and brackets are added here.
template <class T, class F>
void appendList(std::string& out, std::string_view key, const std::vector<T>& v, F each) {
  if (v.empty()) return;
  out += key;
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    each(v[i]);
  }
  out += ']';
}

}  // namespace

void AppendFleetContainer(std::string& out, const store::FleetContainer& c) {
  appendText(out, "{\"serverId\":", c.ServerID);
  appendText(out, ",\"serverName\":", c.ServerName);
  appendText(out, ",\"containerId\":", c.ContainerID);
  appendText(out, ",\"name\":", c.Name);
  appendText(out, ",\"state\":", c.State);
  if (!c.Status.empty()) appendText(out, ",\"status\":", c.Status);
  if (!c.Image.empty()) appendText(out, ",\"image\":", c.Image);
  if (!c.ImageID.empty()) appendText(out, ",\"imageId\":", c.ImageID);
  if (c.CreatedAt) appendTime(out, ",\"createdAt\":", *c.CreatedAt);
  appendList(out, ",\"ports\":", c.Ports, [&](const store::ContainerPort& p) {
    out += '{';
    // The address comes first but is optional, so it brings the comma after itself instead of
    // privatePort bringing one before.
    if (!p.IP.empty()) {
      appendText(out, "\"ip\":", p.IP);
      out += ',';
    }
    out += "\"privatePort\":";
    out += std::to_string(p.PrivatePort);
    if (p.PublicPort) {
      out += ",\"publicPort\":";
      out += std::to_string(p.PublicPort);
    }
    appendText(out, ",\"type\":", p.Type);
    out += '}';
  });
  appendList(out, ",\"networks\":", c.Networks, [&](const store::ContainerNetwork& n) {
    appendText(out, "{\"name\":", n.Name);
    if (!n.IPAddress.empty()) appendText(out, ",\"ipAddress\":", n.IPAddress);
    out += '}';
  });
  appendList(out, ",\"mounts\":", c.Mounts, [&](const store::ContainerMount& m) {
    appendText(out, "{\"type\":", m.Type);
    if (!m.Name.empty()) appendText(out, ",\"name\":", m.Name);
    appendText(out, ",\"source\":", m.Source);
    appendText(out, ",\"destination\":", m.Destination);
    // Both branches also close the mount's object.
    out += m.ReadWrite ? ",\"readWrite\":true}" : ",\"readWrite\":false}";
  });
  appendOptText(out, ",\"deploymentId\":", c.DeploymentID);
  appendOptText(out, ",\"stackId\":", c.StackID);
  appendOptText(out, ",\"stackName\":", c.StackName);
  appendOptText(out, ",\"ownerId\":", c.OwnerID);
  appendOptText(out, ",\"ownerEmail\":", c.OwnerEmail);
  appendOptText(out, ",\"environment\":", c.Environment);
  appendList(out, ",\"tags\":", c.Tags, [&](const std::string& t) { json::AppendString(out, t); });
  appendTime(out, ",\"updatedAt\":", c.UpdatedAt);
  out += '}';
}

std::string EncodeServerList(const std::vector<store::Server>& servers) {
  std::string out;
  // About 360 bytes per server with a snapshot; one allocation in the usual case.
  out.reserve(2 + servers.size() * 400);
  out += '[';
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out += ',';
    appendServer(out, servers[i]);
  }
  out += ']';
  return out;
}

// Keeps one encoded record per server ID and encodes again when the record no longer compares
// equal. This relies on Server's operator== covering each field appendServer writes; a field it
// ignored could change and leave the old text in the answer.
std::string ServerListEncoder::Encode(const std::vector<store::Server>& servers) {
  std::string out;
  out.reserve(2 + servers.size() * 400);
  out += '[';
  for (size_t i = 0; i < servers.size(); ++i) {
    const store::Server& s = servers[i];
    if (i) out += ',';
    auto [it, added] = parts_.try_emplace(s.ID);
    Part& p = it->second;
    // A new part holds a default Server and empty text, so `added` forces the first encoding even
    // for a record equal to that default.
    if (added || !(p.server == s)) {
      p.server = s;
      p.text.clear();
      appendServer(p.text, s);
    }
    out += p.text;
  }
  out += ']';
  // Servers gone from the list (retired) are forgotten.
  if (parts_.size() > servers.size()) {
    // The loop above gave each listed ID a part, so with distinct IDs a surplus means parts of
    // servers no longer listed. With five kept and one removed, 5 > 4 leads here; swapping one
    // server for another gives 6 > 5 and does too.
    std::unordered_map<std::string, Part> kept;
    kept.reserve(servers.size());
    for (const store::Server& s : servers) {
      auto it = parts_.find(s.ID);
      // extract moves the map node over, so neither the record nor its text is copied. The check
      // against end() covers an ID listed twice, whose part has already moved.
      if (it != parts_.end()) kept.insert(parts_.extract(it));
    }
    parts_ = std::move(kept);
  }
  return out;
}

OJson ToUserResponse(const store::User& u) {
  OJson j = OJson::object();
  j["id"] = u.ID;
  j["email"] = u.Email;
  j["role"] = u.Role;
  j["createdAt"] = FormatRFC3339(u.CreatedAt);
  return j;
}

}  // namespace vl::api
