#pragma once
// Blank tests on required texts. A text is blank when nothing remains after removing its
// leading and trailing Unicode white space; blank-tested texts are stored unchanged.

#include <string_view>

namespace kelvanor::signatures::text {

// Removes leading and trailing characters with the Unicode White_Space property. Bytes that
// are not valid UTF-8 are kept (they are not white space).
std::string_view trim(std::string_view text);

inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace kelvanor::signatures::text
