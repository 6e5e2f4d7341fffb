#pragma once
// Unicode white space (the White_Space property) on UTF-8 text: the one definition behind
// every "blank" test and trim of user-supplied texts; and the name and extension of a path
// given as text (a real path, or a scanner's virtual "archive!member" name).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::common::text {

bool is_unicode_white_space(char32_t code_point);
// Whether a character stands for itself in a quoted diagnostic text. Controls, format
// characters, surrogates, private-use and unassigned code points, line and paragraph
// separators, spaces other than U+0020 and combining marks are written as escapes instead.
bool is_printable(char32_t code_point);
// The text without leading and trailing white space; bytes that are not UTF-8 are kept.
std::string_view trim_unicode_white_space(std::string_view text);
// Nothing remains after trimming; stops at the first character that is not white space.
bool is_blank(std::string_view text);
// An identifier of the update path (key, signer or rollout ID): 1 to 128 bytes, each an
// ASCII letter, an ASCII digit, '.', '_' or '-'. Such a name is safe in a message, a file
// name or a log line without escaping.
bool is_safe_identifier(std::string_view text);
// The words between runs of white space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// The items of a list such as "a, b,c" split at every `separator`, each without leading and
// trailing white space. An empty item is kept as an empty view (",a", "a,,b", "a, ", and a
// blank text gives one), so that a caller can refuse or skip it.
std::vector<std::string_view> split_list(std::string_view text, char separator = ',');
// The next word at or after byte `pos`, moving `pos` past it; none when only white space is
// left. Going through a text word by word this way keeps nothing per word, so a text of many
// short words costs no more memory than a text of one.
std::optional<std::string_view> next_unicode_white_space_word(std::string_view text, size_t& pos);

// A text for a line on a terminal, where a file name must not move the cursor, clear the
// screen or retitle the window: control characters (C0, DEL and C1) are written as the
// escapes of the error forms ("\n", "\r", "\t", "\0", else "\u{1b}"), bytes that are not
// UTF-8 as U+FFFD (a lone 0x9B byte is a control sequence to some terminals); everything
// else stays as it is.
std::string escape_controls(std::string_view text);

// Which code points append_escaped writes as escapes.
enum class EscapeSet {
  Controls,  // C0, DEL and C1 (escape_controls)
  Quoted,    // every one that is not printable, and the backslash and the double quote (the
             // quoted texts of the error forms)
};
// Appends `text` to `out`, the code points of `set` written as "\n", "\r", "\t", "\0",
// "\\", "\"" or "\u{1b}" (hexadecimal without leading zeros), and bytes that are not UTF-8
// as U+FFFD.
void append_escaped(std::string& out, std::string_view text, EscapeSet set);

// The last normal component of a "/"-separated path: trailing separators and "." components
// are ignored; a path that ends in ".." or is only a root or "." has none.
std::optional<std::string_view> path_file_name(std::string_view path);

// Full Unicode lower-casing (root locale; one character may become several). The text
// must be UTF-8; ASCII is lowered without the tables.
std::string to_lower_unicode(std::string_view text);

// Whether a name whose only dot is its first character (".bashrc", ".zip") has an extension.
enum class LeadingDot { NotAnExtension, Extension };
// The text after the last dot of path_file_name (possibly empty: "name."); none without a
// dot. The bytes are returned as they are: callers compare them after ASCII lower-casing,
// and an extension that is not UTF-8 then matches no listed word.
std::optional<std::string_view> path_extension(std::string_view path,
                                               LeadingDot leading_dot = LeadingDot::NotAnExtension);
// path_extension in the form extensions are compared in: lower-cased with to_lower_unicode;
// none without an extension or when it is not UTF-8.
std::optional<std::string> path_extension_lower(std::string_view path,
                                                LeadingDot leading_dot = LeadingDot::NotAnExtension);

}  // namespace kelvanor::common::text
