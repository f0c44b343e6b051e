#pragma once
// systemd unit files for the installer's services (postgres, quorlane, agent).
// Engine::jobLinux writes, installs, reloads, enables or disables and restarts them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vl::setup {

// A double-quoted systemd word: backslash, double quote and "%" escaped, line
// feed and carriage return as \n and \r, so no value can break out of its line.
std::string systemdQuote(std::string_view value);

// The whole unit text. `env` is written in ascending byte order of its keys;
// `user` (when not empty) makes it a system unit wanted by multi-user.target.
std::string systemdUnit(std::string_view name, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, std::string_view workdir,
                        bool dockerGroup, std::string_view user);

// "vantorelwick-setup-<name>.service".
std::string unitName(std::string_view name);

// The "WorkingDirectory=" line (with its surrounding line feeds) by which a unit
// names the data folder it belongs to.
std::string workingDirectoryLine(std::string_view dataPath);

}  // namespace vl::setup
