/*
 * Decodes, validates and converts UTF-8 through one step, decode_one, which turns
 * sequence_length's signed answer into a length and two flags. next_code_point, validate and
 * to_lossy all advance by that length, so they agree on where each invalid subpart starts and
 * ends; append_code_point is the single encoder, used by from_utf16_lossy.
 */
#include "base/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kelvanor::platform::utf8 {

namespace {

// The outcome of decoding one sequence at a position.
struct Step {
  size_t length = 0;  // bytes of a valid sequence, or of the invalid subpart
  bool valid = false;
  bool truncated = false;  // the input ended inside a sequence that was valid so far
};

Step decode_one(std::string_view bytes, size_t pos) {
  const size_t available = bytes.size() - pos;
  const int n = sequence_length(reinterpret_cast<const unsigned char*>(bytes.data() + pos), available);
  if (n > 0) return {static_cast<size_t>(n), true, false};
  const auto invalid = static_cast<size_t>(-n);
  // Cut short when the bytes ran out after a lead that starts a longer sequence, not when a
  // byte broke the sequence or the lead could start none.
  const bool ran_out =
      invalid == available && static_cast<size_t>(expected_sequence_length(static_cast<unsigned char>(bytes[pos]))) > invalid;
  // With E2 82 at the end, the subpart is all 2 bytes left and the lead needs 3, so it is
  // truncated; E2 41 stops after 1 of 2 bytes, and a lone 80 leads nothing, so neither of those
  // is.
  return {invalid, false, ran_out};
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view bytes, size_t& i) {
  const Step step = decode_one(bytes, i);
  const size_t start = i;
  // i moves even on failure, by at least one byte, so a caller's loop always ends.
  i += step.length;
  if (!step.valid) return std::nullopt;
  const auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  switch (step.length) {
    case 1: return at(start);
    // The lead's marker bits are masked off and each continuation adds six bits: C3 A9 gives 3 <<
    // 6 | 0x29 = U+00E9.
    case 2: return char32_t(at(start) & 0x1F) << 6 | (at(start + 1) & 0x3F);
    case 3: return char32_t(at(start) & 0x0F) << 12 | char32_t(at(start + 1) & 0x3F) << 6 | (at(start + 2) & 0x3F);
    default:
      return char32_t(at(start) & 0x07) << 18 | char32_t(at(start + 1) & 0x3F) << 12 |
             char32_t(at(start + 2) & 0x3F) << 6 | (at(start + 3) & 0x3F);
  }
}

void append_code_point(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  // The branches match the 7, 11, 16 and 21 bits each length holds: 0xE9 is written as C3 A9 (0xC0
  // | 3, 0x80 | 0x29).
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Fast path over ASCII.
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Step step = decode_one(bytes, pos);
    if (!step.valid) {
      Utf8Error error;
      error.valid_up_to = pos;
      // A truncated tail gets no error length, which message() words as an incomplete sequence.
      if (!step.truncated) error.error_len = step.length;
      return error;
    }
    pos += step.length;
  }
  return std::nullopt;
}

std::string to_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Valid input is copied unchanged; otherwise the text is decoded again from the start, each
  // invalid subpart becoming the three bytes of U+FFFD.
  if (!validate(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const Step step = decode_one(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append(kReplacement);
    }
    pos += step.length;
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. A high one without a following low, or a low one alone, becomes U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_code_point(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_code_point(out, 0xFFFD);
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i).value_or(0xFFFD);
    // Code points above U+FFFF are split back into a pair, U+1F600 into D83D DE00; an invalid
    // subpart arrives as U+FFFD and takes one unit.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) { return to_lossy(path.native()); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  // validate returns a value only when it finds an error.
  if (validate(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace kelvanor::platform::utf8
