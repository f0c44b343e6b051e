/*
 * Turns a command line, an environment and a data folder into a systemd service, then installs and
 * starts it. The text helpers escape values for the unit syntax, systemdUnit assembles them, and
 * Engine::jobLinux picks a user or a system unit, writes the file and drives systemctl. The
 * WorkingDirectory line doubles as an ownership mark: an existing unit is replaced only if it
 * names the same data folder.
 */
#include "internal/setup/units.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "internal/setup/engine.h"
#include "internal/setup/paths.h"

namespace vl::setup {
namespace {

// For values written without quotes: systemd expands % specifiers, so "50%" must be written "50%%"
// to stay literal.
std::string doublePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// ExecStart expands $NAME from the environment, and "$$" stands for one literal dollar.
// Environment lines do no such expansion, so only arguments pass through here.
std::string doubleDollar(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

// Looks the name up by real user id instead of trusting a variable such as USER. The entry's
// strings live in buf, so the name is copied out before returning.
Result<std::string> realUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return Fail(Errorf("user: unknown userid {}", uid));
  }
  return std::string(found->pw_name);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// Also doubles %, so callers must not run doublePercent first, or one % would become four. For
// example, a"b% becomes "a\"b%%" with the outer quotes included.
std::string systemdQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string unitName(std::string_view name) {
  return "vantorelwick-setup-" + std::string(name) + ".service";
}

// The line breaks on both sides make a search match the whole line, so /data does not match a unit
// for /data2. The escaping must stay the same as in systemdUnit, or a rerun would reject its own
// unit.
std::string workingDirectoryLine(std::string_view dataPath) {
  return "\nWorkingDirectory=" + doublePercent(dataPath) + "\n";
}

// An empty user means a unit for the user's own manager, started from default.target; otherwise it
// is a system unit that switches to that user and starts from multi-user.target.
std::string systemdUnit(std::string_view name, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, std::string_view workdir,
                        bool dockerGroup, std::string_view user) {
  const std::string logPath = doublePercent(joinPath(workdir, std::string(name) + ".log"));
  std::string u;
  u += "[Unit]\n";
  u += "Description=Vantorelwick " + std::string(name) + "\n";
  u += "After=network.target\n";
  u += "\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  if (!user.empty()) u += "User=" + std::string(user) + "\n";
  if (dockerGroup) u += "SupplementaryGroups=docker\n";
  u += "WorkingDirectory=" + doublePercent(workdir) + "\n";
  u += "ExecStart=";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) u += ' ';
    u += systemdQuote(doubleDollar(args[i]));
  }
  u += "\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=5\n";
  for (const auto& [key, value] : env) u += "Environment=" + systemdQuote(key + "=" + value) + "\n";
  u += "StandardOutput=append:" + logPath + "\n";
  u += "StandardError=append:" + logPath + "\n";
  u += "\n";
  u += "[Install]\n";
  u += user.empty() ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return u;
}

Status Engine::jobLinux(const Context& ctx, const std::string& name,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const Plan& plan) {
  // The agent needs Docker's system socket, which only members of "docker" may
  // use; a user unit cannot join that group, a system unit running as us can.
  bool systemUnit = false;
  if (name == "agent" && contains(plan.Runtime, "docker") &&
      (plan.Runtime == "install-docker" || plan.Socket == "unix:///var/run/docker.sock" ||
       plan.Socket == "unix:///run/docker.sock")) {
    // Without a docker group the lookup fails and the agent falls back to a user unit.
    systemUnit = command(ctx, "/usr/bin/getent", {"group", "docker"}).ok();
  }
  std::string user;
  if (systemUnit) {
    auto who = realUserName();
    if (!who) return Fail(who.error());
    user = *who;
  }

  const std::string unit = unitName(name);
  std::string unitDir;
  if (systemUnit) {
    unitDir = systemUnitDir;
  } else {
    auto home = userHomeDir();
    if (!home) return Fail(home.error());
    unitDir = joinPath(*home, ".config/systemd/user");
  }
  const std::string unitPath = joinPath(unitDir, unit);

  // A unit bound to another data folder belongs to another installation.
  if (auto existing = readFile(unitPath);
      existing && !contains(*existing, workingDirectoryLine(plan.DataPath))) {
    return Fail(Error("an existing setup uses a different data folder"));
  }

  const std::string text = systemdUnit(name, args, env, plan.DataPath, systemUnit, user);
  const std::string copy = joinPath(plan.DataPath, name + ".service");
  if (auto s = atomicWrite(copy, text, 0600); !s) return s;

  if (systemUnit) {
    // The unit folder needs elevated rights, so the text is first saved in the data folder and the
    // privileged command copies it from there.
    if (auto r = privileged(ctx, "/usr/bin/install", {"-m", "0644", copy, unitPath}); !r.ok()) {
      return r.status;
    }
  } else {
    if (auto s = safeDirectory(unitDir); !s) return s;
    if (auto s = makeDirs(unitDir, 0700); !s) return s;
    if (auto s = atomicWrite(unitPath, text, 0600); !s) return s;
  }

  auto manage = [&](std::vector<std::string> words) {
    if (systemUnit) return privileged(ctx, "/usr/bin/systemctl", words);
    words.insert(words.begin(), "--user");
    return command(ctx, "/usr/bin/systemctl", words);
  };
  // The reload must come first so that systemd sees the new text. Disabling removes a start link
  // left by an earlier run, and restart also starts a stopped service, so both first and repeated
  // installs end up running the new unit.
  if (auto r = manage({"daemon-reload"}); !r.ok()) return r.status;
  if (auto r = manage({plan.AutoStart ? "enable" : "disable", unit}); !r.ok()) return r.status;
  if (auto r = manage({"restart", unit}); !r.ok()) return r.status;
  return Ok();
}

}  // namespace vl::setup
