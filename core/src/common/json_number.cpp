/*
 * Turns a double into decimal text. decompose takes the shortest round-trip digits from
 * std::to_chars in scientific form and splits them into a sign, the significant digits with
 * trailing zeros trimmed, and the power of ten of the first digit. format_json_float then chooses
 * plain or exponent notation from where the decimal point falls, while format_display_float always
 * writes plain notation with at least one fractional digit.
 */
#include "common/json_number.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace kelvanor::common::json {

namespace {

// Examples: 1.5 gives digits "15" with exponent 0; 0.001 gives digits "1" with exponent -3; 0
// gives digits "0".
struct Decimal {
  bool negative = false;
  std::string digits;  // shortest round-trip digits, no leading zeros ("0" for zero)
  int exponent = 0;    // value = 0.d1d2... * 10^(exponent + 1)... i.e. d1 is at 10^exponent
};

Decimal decompose(double value) {
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back to the same
  // double; 64 bytes is more than any such text needs.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  for (char c : mantissa) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // A '+' after the 'e' is skipped because std::from_chars does not accept a leading plus sign;
  // "1.5e+00" gives exponent 0.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  d.exponent = exp;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

}  // namespace

std::string format_json_float(double value) {
  if (!std::isfinite(value)) return "null";
  // Zero is handled before decompose so that its sign is written explicitly.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = decompose(value);
  const int length = static_cast<int>(d.digits.size());
  // Example: 1.5 has digits "15", exponent 0, so kk = 1 and k = -1, which takes the second branch
  // and writes "1.5".
  const int kk = d.exponent + 1;  // position of the decimal point
  const int k = kk - length;      // exponent of the last digit
  std::string out = d.negative ? "-" : "";
  // Integral values whose point falls within 16 places are padded with zeros: 100 (digits "1", kk
  // 3, k 2) gives "100.0", while 1e20 (kk 21) falls through to "1e20".
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    // kk - 1 equals the power of ten of the first digit, d.exponent.
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// No exponent is ever used here: 1e20 becomes "1" followed by twenty zeros and ".0".
std::string format_display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Decimal d = decompose(value);
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;
  std::string out = d.negative ? "-" : "";
  // The sign prefix is already in out, so -0.0 prints as "-0.0".
  if (d.digits == "0") {
    out += "0.0";
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace kelvanor::common::json
