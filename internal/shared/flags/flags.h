#pragma once
// A small command-line flag parser with the conventions of the programs' users:
// "-name value", "--name value", "-name=value", "--name=value"; a boolean flag
// alone means true and takes its value only after "=". Parsing stops at the
// first argument that is not a flag, or after "--"; the rest are positional.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::flags {

// "-h", "-help" (or their double-dash forms) were given and no flag of that name exists.
inline const Error ErrHelp = Error::Fixed("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // Each target gets its default at once and keeps it unless the flag is given.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string usage);

  // Errors read like "flag provided but not defined: -x", "flag needs an
  // argument: -x", `invalid value "v" for flag -x: <why>`; ErrHelp for -h.
  Status Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // "Usage of <program>:" and one entry per flag in name order, with its help
  // text and non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    std::string type_name;  // shown after the flag name; empty for booleans
    bool is_bool = false;
    std::function<Status(std::string_view)> set;
  };
  void add(Flag f);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> set_;
  std::vector<std::string> rest_;
};

}  // namespace vl::flags
