#pragma once
// The option parser shared by the command families.
//
// Conventions: options are whole words matched exactly and case-sensitively; a value option
// consumes the next argument as its value whatever it looks like (a value may begin with two
// dashes); a flag consumes nothing; an option and its value are never joined into one word.
// A bare word (not starting with "-") is a positional argument where the command takes
// them, else an unknown option. The first offending word ends the parsing with a Config
// error in the family's own words, so errors come in the order of the words; where the
// family asks for it, "-h" or "--help" in an option position ends the parsing at once.
// Parsing reads and writes nothing.
//
//   static constexpr OptionSpec kScanOptions[] = {
//       {"--json"}, {"--quick"}, {"--all-files"}, {"--quarantine"},
//       {"--report-output", Value::NotBlank, Repeat::Refuse, "--report-output requires a file path"}};
//   const OptionRules rules{.options = kScanOptions, .max_positionals = 1, .unknown_option = "unknown scan option: {}"};
//   auto parsed = parse_options(args, rules);
//   if (parsed->has("--json")) ...

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

enum class Value {
  None,      // a flag
  Required,  // the next argument is the value; a blank value counts as present
  NotBlank,  // the next argument is the value and must not be blank (Unicode white space only)
};

enum class Repeat {
  LastWins,  // the later value replaces the earlier one silently
  Refuse,    // a second occurrence fails with OptionRules::repeated
  Append,    // every value is kept, in order (ParsedOptions::values)
};

// Whether a value is one the option takes.
using ValueCheck = bool (*)(std::string_view value);
// A further check of a value the option takes in form: the refusal text ("{}" is the value)
// for a value it refuses, empty to accept.
using ValueRefusal = std::string_view (*)(std::string_view value);

struct OptionSpec {
  std::string_view name;
  Value value = Value::None;
  Repeat repeat = Repeat::LastWins;
  // The text when the value is missing (or blank for NotBlank); "{}" is the option's name.
  // Empty: OptionRules::missing_value.
  std::string_view missing_value = {};
  // Checked as the option is read; a refused value fails with `invalid_value` ("{}" is the
  // value as typed).
  ValueCheck accepts = nullptr;
  std::string_view invalid_value = {};
  ValueRefusal refuse = nullptr;
  // Options with the same non-empty text exclude each other: a second one of them fails with
  // this text before its value is looked at.
  std::string_view exclusive = {};
};

struct OptionRules {
  std::span<const OptionSpec> options;
  // Bare words accepted as positional arguments; 0 makes every bare word an unknown option.
  size_t max_positionals = 0;
  // "{}" is the offending word.
  std::string_view unknown_option = "unknown option: {}";
  std::string_view missing_value = "missing value for {}";
  std::string_view repeated = "{} can be supplied only once";
  // When there are more bare words than max_positionals.
  std::string_view too_many_positionals = "unexpected argument: {}";
  // "-h" and "--help" in an option position ask for the command's usage: the parsing ends
  // there with help_requested() set, whatever follows.
  bool help = false;
};

class ParsedOptions {
 public:
  // The flag or value option was given.
  bool has(std::string_view name) const { return given_.contains(std::string(name)); }
  // The (last) value of a value option.
  std::optional<std::string> value(std::string_view name) const;
  // Every value of an option, in order (all of them for Repeat::Append, else the last).
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::string>& positionals() const { return positionals_; }
  bool help_requested() const { return help_; }

  // The accepted words in order: an option with its value (none for a flag), or a
  // positional argument with an empty name.
  struct Occurrence {
    std::string_view name;
    std::optional<std::string> value;
  };
  const std::vector<Occurrence>& occurrences() const { return occurrences_; }

 private:
  friend Result<ParsedOptions> parse_options(Args args, const OptionRules& rules);
  std::map<std::string, std::optional<std::string>> given_;
  std::map<std::string, std::vector<std::string>> appended_;
  std::vector<std::string> positionals_;
  std::vector<Occurrence> occurrences_;
  bool help_ = false;
};

Result<ParsedOptions> parse_options(Args args, const OptionRules& rules);

// A decimal number as the commands take it: an optional leading "+", then one or more ASCII
// digits, within a maximum.
using kelvanor::common::ascii::parse_decimal;

}  // namespace kelvanor_core
