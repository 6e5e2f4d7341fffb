#include "signatures/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kelvanor::signatures::text {
namespace {

// Length in bytes of the white-space character that starts at `pos`, or 0.
int32_t white_space_at(std::string_view text, int32_t pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t next = pos;
  UChar32 c = 0;
  U8_NEXT(bytes, next, length, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return next - pos;
}

// Length in bytes of the white-space character that ends just before `end`, or 0.
int32_t white_space_before(std::string_view text, int32_t end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t start = end;
  UChar32 c = 0;
  U8_PREV(bytes, 0, start, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return end - start;
}

}  // namespace

std::string_view trim(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return text;  // no text of ours is this long
  int32_t begin = 0;
  auto end = static_cast<int32_t>(text.size());
  while (begin < end) {
    const int32_t n = white_space_at(text.substr(0, static_cast<size_t>(end)), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const int32_t n = white_space_before(text.substr(static_cast<size_t>(begin)), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace kelvanor::signatures::text
