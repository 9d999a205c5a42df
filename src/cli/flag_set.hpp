#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace cli {

/// One defined option.
struct Flag {
  std::string name;
  std::string usage;
  std::string defaultText;  // the default as text ("false" for a switch)
  bool isSwitch = false;
  std::string* text = nullptr;
  bool* on = nullptr;
};

/// How a parse ended.
enum class ParseOutcome { Ok, Help, Error };

/// A small option parser with the classic single-dash conventions: "-name value", "-name=value",
/// two leading dashes accepted, switches never take the next word, parsing stops at the first
/// word without a leading dash, at "-" alone and after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  /// Defines a text option stored in `*target`, initialised to `def`.
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  /// Defines a switch stored in `*target`, initialised to `def`.
  void boolVar(bool* target, std::string name, bool def, std::string usage);

  /// Replaces the usage printer (called for a help request and after an error line).
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  /// Parses the words after the program name. On a help request prints the usage text; on an error
  /// prints the error line and the usage text to the error output. `error()` then holds the line.
  ParseOutcome parse(const std::vector<std::string>& args);

  /// The error line of the last failed parse.
  const std::string& error() const { return error_; }
  /// The words left after parsing stopped.
  const std::vector<std::string>& remaining() const { return remaining_; }
  /// Every defined option, sorted by name.
  std::vector<const Flag*> sorted() const;
  const std::string& program() const { return program_; }

  /// Where the usage text and error lines go; standard error by default.
  void setOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  void print(std::string_view text) const;

 private:
  ParseOutcome fail(std::string line);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::function<void()> usage_;
  std::function<void(std::string_view)> out_;
  std::string error_;
  std::vector<std::string> remaining_;
};

/// Parses a boolean word ("1", "t", "T", "TRUE", "true", "True" and the matching false words).
bool parseBool(std::string_view s, bool& out);

}  // namespace cli
