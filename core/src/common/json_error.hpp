#pragma once
// The failure of reading or writing JSON, and the texts of the strict reader shared by both
// reading paths (straight from text, and from an already parsed tree) and by hand-written
// readers: "missing field `id`", "unknown variant `x`, expected one of ...", and so on.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::common::json {

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// The message is the reader's own text ("missing field `id`"); text-path failures also carry
// the position where reading stopped.
class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}
  static JsonError from_io(error::IoError io);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  // The operating-system error when a source or sink failed.
  const std::optional<error::IoError>& io_error() const { return io_; }
  // The message, followed by " at line L column C" when a position is known.
  std::string to_string() const;

 private:
  std::string message_;
  std::optional<Position> position_;
  std::optional<error::IoError> io_;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

namespace msg {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> variants);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(uint64_t length, std::string_view expected);
// "3 elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(uint64_t count);
// Descriptions of an offending value: string "x", integer `5`, floating point `1.5`, ...
std::string describe_string(std::string_view text);
std::string describe_integer(uint64_t value);
std::string describe_integer(int64_t value);
std::string describe_float(double value);
std::string describe_bool(bool value);
}  // namespace msg

}  // namespace kelvanor::common::json
