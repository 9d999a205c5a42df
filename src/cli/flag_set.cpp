/*
 * Turns command-line words into values in variables that the caller owns. Each definition writes
 * its default at once and keeps only the pointer, so those variables must outlive parsing. Options
 * have to be defined before the parse, which looks each name up in the map and stops at the first
 * bad word with an error line and the usage text.
 */
#include "cli/flag_set.hpp"

#include "util/strings.hpp"
#include "util/system.hpp"

namespace cli {

bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Flag f{name, std::move(usage), std::move(def), false, target, nullptr};
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Flag f{name, std::move(usage), def ? "true" : "false", true, nullptr, target};
  flags_[std::move(name)] = std::move(f);
}

// The pointers lead into the map's own nodes, so they stay valid as long as the set does, even
// when more options are defined.
std::vector<const Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> out;
  for (const auto& [name, f] : flags_) out.push_back(&f);
  return out;
}

void FlagSet::print(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  util::writeAllFd(util::kStderrFd, text);
}

ParseOutcome FlagSet::fail(std::string line) {
  error_ = std::move(line);
  print(error_ + "\n");
  if (usage_) usage_();
  return ParseOutcome::Error;
}

// Values are stored word by word: options before a bad one keep what they were given, and the
// remaining words stay empty unless the result is Ok.
ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  remaining_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first = splits, so -a=b=c gives the name a and the value b=c.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for an undefined name, so a program may define its own h or help.
      if (name == "help" || name == "h") {
        if (usage_) usage_();
        return ParseOutcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isSwitch) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return fail("invalid boolean value " + util::quote(value) + " for  -" + name +
                    ": parse error");
      }
      *f.on = v;
      continue;
    }
    // The next word is taken even with a leading dash; -name= already has its value, an empty one.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    *f.text = value;
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::Ok;
}

}  // namespace cli
