/*
 * Builds JSON failure values and the fixed sentences the strict readers report. from_io wraps an
 * operating-system error so that its display text becomes the message and the error itself stays
 * reachable through io_error(). to_string adds the position when one is known. The msg functions
 * turn offending keys, words, counts and values into those sentences, and unknown_field and
 * unknown_variant list the accepted names through one_of.
 */
#include "common/json_error.hpp"

#include <fmt/format.h>

#include "common/json_number.hpp"

namespace kelvanor::common::json {

JsonError JsonError::from_io(error::IoError io) {
  JsonError e(io.display());
  // The message is taken from io on the line above, before io is moved into the field; swapping
  // the two lines would read io after the move.
  e.io_ = std::move(io);
  return e;
}

std::string JsonError::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

namespace msg {

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // An empty span falls through to the list form and yields just "one of "; unknown_field and
  // unknown_variant test for no names before they call here.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  // Three names a, b, c give "one of `a`, `b`, `c`"; the comma goes before every name but the
  // first.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(fields));
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, one_of(variants));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(uint64_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string elements_in_sequence(uint64_t count) {
  // A count of exactly 1 takes the singular noun, and every other count, 0 included, takes the
  // plural.
  return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

std::string describe_string(std::string_view text) { return "string " + error::debug_quote(text); }
std::string describe_integer(uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_integer(int64_t value) { return fmt::format("integer `{}`", value); }
// The float goes through the display form, which never uses an exponent, so 1e20 shows as
// "floating point `100000000000000000000.0`".
std::string describe_float(double value) { return fmt::format("floating point `{}`", format_display_float(value)); }
std::string describe_bool(bool value) { return fmt::format("boolean `{}`", value ? "true" : "false"); }

}  // namespace msg

}  // namespace kelvanor::common::json
