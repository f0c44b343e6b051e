/*
 * Registers typed flags and parses argument lists against them. Each typed method writes the
 * default to the caller's target and stores a setter holding that raw pointer, so the target must
 * stay alive for as long as Parse may run. Parse walks the arguments left to right, looks each
 * name up, hands the text to the setter and notes the name for IsSet. An error ends the walk at
 * once, but targets set by earlier flags keep their new values.
 */
#include "internal/shared/flags/flags.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/shared/text/duration.h"
#include "internal/shared/text/quote.h"

namespace vl::flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(Flag f) {
  // Copied because f is moved into the map under this key; registering a name again replaces the
  // earlier flag.
  std::string name = f.name;
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  add({.name = name,
       .usage = std::move(usage),
       .def_text = def.empty() ? "" : Quote(def),
       .type_name = "string",
       .set = [target](std::string_view v) -> Status {
         *target = std::string(v);
         return Ok();
       }});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  add({.name = name,
       .usage = std::move(usage),
       .def_text = def ? "true" : "",
       .is_bool = true,
       .set = [target](std::string_view v) -> Status {
         if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
           *target = true;
         } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
                    v == "False") {
           *target = false;
         } else {
           return Failf("parse error");
         }
         return Ok();
       }});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  add({.name = name,
       .usage = std::move(usage),
       .def_text = def == 0 ? "" : std::to_string(def),
       .type_name = "int",
       .set = [target](std::string_view v) -> Status {
         int64_t n = 0;
         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         // from_chars stops at the first character it cannot use, so "12x" is caught by p falling
         // short of the end, and a number too large for int64_t by ec. A leading "-" is accepted,
         // a leading "+" is not.
         if (ec != std::errc() || p != v.data() + v.size() || v.empty())
           return Failf("parse error");
         *target = n;
         return Ok();
       }});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  add({.name = name,
       .usage = std::move(usage),
       .def_text = def.count() == 0 ? "" : FormatDuration(def),
       .type_name = "duration",
       .set = [target](std::string_view v) -> Status {
         auto d = ParseDuration(v);
         if (!d) return Failf("parse error");
         *target = *d;
         return Ok();
       }});
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument or a lone "-" counts as positional and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Failf("bad flag syntax: {}", a);
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first "=": "-q=a=b" gives q the value "a=b", and "-q=" gives an empty value,
    // which is not the same as none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested after the lookup, so a program can define its own h or help flag.
      if (name == "h" || name == "help") return Fail(ErrHelp);
      return Failf("flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // Without "=" the setter gets "true" and succeeds, so value is present whenever the error
      // path reads it.
      if (auto st = f.set(value.value_or("true")); !st) {
        return Failf("invalid boolean value {} for -{}: {}", Quote(*value), name,
                     st.error().Message());
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
        // Takes the next argument whatever it looks like, so "-n -5" can set an int flag to -5;
        // the loop's own ++i then steps past it.
        value = args[++i];
      }
      if (auto st = f.set(*value); !st) {
        return Failf("invalid value {} for flag -{}: {}", Quote(*value), name,
                     st.error().Message());
      }
    }
    set_[std::string(name)] = true;
  }
  // For {"-n", "5", "x"} with n an int flag, i is 2 here and rest_ becomes {"x"}.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const {
  return set_.find(name) != set_.end();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.type_name.empty()) out += " " + f.type_name;
    out += "\n    \t";
    for (char c : f.usage) {
      out += c;
      // Keeps later lines of a help text aligned under the first.
      if (c == '\n') out += "    \t";
    }
    if (!f.def_text.empty()) out += " (default " + f.def_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vl::flags
