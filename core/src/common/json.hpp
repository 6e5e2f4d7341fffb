#pragma once
// The JSON layer: every document of the engine is read and written through it.
//
// A record declares one field table; the same table drives the strict reader on both paths
// (straight from text with line and column, and from an already parsed nlohmann tree), the
// byte-exact compact writer, the pretty writer and the generic (sorted-key) tree form.
//
//   struct Budget { std::optional<uint64_t> max_files; };
//   struct Config {
//     std::string schema_version;
//     Depth depth = Depth::Standard;
//     std::vector<std::string> excluded_paths;
//     uint64_t top_directories_limit = 20;
//     Budget resource_budget;
//   };
//
//   namespace kelvanor::common::json {
//   template <> struct Enum<Depth> {
//     static constexpr std::string_view name = "AnalysisDepth";
//     static constexpr std::array<std::string_view, 3> words = {"quick", "standard", "full"};
//   };
//   template <> struct Record<Budget> {
//     static constexpr std::string_view name = "AnalysisResourceBudget";
//     static constexpr auto fields = std::tuple{optional("max_files", &Budget::max_files)};
//   };
//   template <> struct Record<Config> {
//     static constexpr std::string_view name = "AnalysisConfig";
//     // static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;  // default: Refuse
//     // static constexpr bool objects_only = true;  // default: an array of the members too
//     static constexpr auto fields = std::tuple{
//         required("schema_version", &Config::schema_version),
//         required("depth", &Config::depth),
//         defaulted("excluded_paths", &Config::excluded_paths),          // absent: empty
//         defaulted("top_directories_limit", &Config::top_directories_limit, 20),
//         defaulted("resource_budget", &Config::resource_budget)};
//   };
//   extern template struct Codec<Budget>;   // compiled once, in config_json.cpp
//   extern template struct Codec<Config>;
//   }
//
// The codec machinery, common/json_codec.hpp, compiles a record's field table; it brings in
// the tree library, so only the record's own *_json.cpp (and a source file that declares a
// record of its own) includes it. Everyone else calls the record's compiled entry points
// through this header:
//
//   auto config = json::from_text<Config>(text);        // JsonResult<Config>, positions in errors
//   auto again = json::from_tree<Config>(tree);          // nlohmann::json or ordered_json node
//   auto bytes = json::to_compact(config.value());       // declaration order, no white space
//   auto page = json::to_pretty(config.value());         // two-space indent
//   auto value = json::to_tree(config.value());          // nlohmann::json, keys sorted by bytes
//
// Field classes (what an absent key, null, and a missing array element give):
//   required:  absent fails "missing field `x`"; missing element fails "invalid length".
//   optional:  absent gives the empty value (nullopt); missing element fails "invalid length".
//   defaulted: absent and missing element give the default (a value, a function, or T{}'s).
// Null is accepted only by std::optional members. A field whose reading needs more than its
// member's type can say takes a reader lambda: custom<T>("key", Presence::Required,
// [](auto& in, T& obj) { return in.read(obj.x); }, [](auto& out, const T& obj) { out.value(obj.x); }).
//
// Written members. Every member is written, in table order, unless the table says otherwise:
//   .omit_if_none()     leaves an absent std::optional member out (it reads back as absent);
//   .omit_if_default()  leaves a defaulted member out while it equals its default;
//   .omit_if(test)      leaves the member out while test(value) holds (a plain function).
//
// Sealed documents. A member marked .seal() holds a digest of the document itself, and
// json::seal_sha256(document) computes that digest over the compact form in one of two
// ways, named by the record's `seal_stream`:
//   SealStream::SealEmpty (default)  the document as written, each seal member an empty text;
//   SealStream::SealLeftOut          every member but the seal, in order, none left out (an
//                                    absent one as null).
// Only the top-level record is sealed; the records inside it are written as always.
// `in` is the TextReader or a tree input; `out` is the Writer or a tree output.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/json_error.hpp"

namespace kelvanor::common::json {

// Declarations a module specialises for its records and enumerations (see above).
template <class T>
struct Record;
template <class T>
struct Enum;
// How a value kind is read and written; specialised in common/json_codec.hpp for the basic
// kinds, every declared record and enumeration, and by modules for their own special kinds.
template <class V>
struct Codec;

enum class UnknownKeys { Refuse, Skip };
enum class Presence { Required, Optional, Defaulted };
enum class SealStream { SealEmpty, SealLeftOut };

template <class T>
concept DeclaredRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept DeclaredEnum = requires {
  Enum<T>::name;
  Enum<T>::words;
};
template <class J>
concept Tree = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

class TextReader;
class TreeReader;
class Writer;
class Sink;
// The input and output of a custom field's lambdas on the tree path (common/json_codec.hpp).
template <Tree J>
struct TreeInput;
template <Tree J>
struct TreeOutput;

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Field tables

struct NoDefault {};

template <class T, class M, class C, class D>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  D default_value{};
  bool omit_when_none = false;
  bool (*equals_default)(const Field&, const T&) = nullptr;  // set by omit_if_default()
  bool (*omit_when)(const M&) = nullptr;
  bool is_seal = false;

  // Leaves the key out of written output when the value is absent (std::optional members).
  constexpr Field omit_if_none() const {
    static_assert(detail::is_optional<M>::value, "omit_if_none() is for std::optional members");
    Field f = *this;
    f.omit_when_none = true;
    return f;
  }
  // Leaves the key out of written output while the value equals the field's default.
  constexpr Field omit_if_default() const {
    static_assert(!std::is_same_v<D, NoDefault>, "omit_if_default() is for defaulted members with a default");
    static_assert(std::equality_comparable<M>, "omit_if_default() compares the value with its default");
    Field f = *this;
    f.equals_default = [](const Field& self, const T& obj) { return obj.*(self.member) == self.default_of(); };
    return f;
  }
  // Leaves the key out of written output while `test` holds for the value.
  constexpr Field omit_if(bool (*test)(const M&)) const {
    Field f = *this;
    f.omit_when = test;
    return f;
  }
  // Marks the member that holds the document's own digest (see json::seal_sha256).
  constexpr Field seal() const {
    Field f = *this;
    f.is_seal = true;
    return f;
  }
  void apply_default(T& obj) const { obj.*member = default_of(); }
  M default_of() const {
    if constexpr (std::is_same_v<D, NoDefault>) {
      return M{};
    } else if constexpr (std::is_invocable_v<const D&>) {
      return default_value();
    } else {
      return M(default_value);
    }
  }
  bool is_none(const T& obj) const {
    if constexpr (detail::is_optional<M>::value) {
      return !(obj.*member).has_value();
    } else {
      return false;
    }
  }
  // Whether written output leaves the member out.
  bool is_left_out(const T& obj) const {
    if (omit_when_none && is_none(obj)) return true;
    if (omit_when != nullptr && omit_when(obj.*member)) return true;
    return equals_default != nullptr && equals_default(*this, obj);
  }
  bool read(TextReader& r, T& obj) const { return C::read(r, obj.*member); }
  template <Tree J>
  bool read(TreeReader& t, const J& node, T& obj) const {
    return C::read(t, node, obj.*member);
  }
  void write(Writer& w, const T& obj) const { C::write(w, obj.*member); }
  template <Tree J>
  bool to_tree(const T& obj, J& out, std::string& error) const {
    return C::to_tree(obj.*member, out, error);
  }
};

template <class T, class R, class W, class A>
struct CustomField {
  std::string_view key;
  Presence presence;
  R reader;
  W writer;
  A on_absent;
  static constexpr bool is_seal = false;

  void apply_default(T& obj) const { on_absent(obj); }
  bool is_left_out(const T&) const { return false; }
  bool read(TextReader& r, T& obj) const { return reader(r, obj); }
  template <Tree J>
  bool read(TreeReader& t, const J& node, T& obj) const {
    TreeInput<J> in{t, node};
    return reader(in, obj);
  }
  void write(Writer& w, const T& obj) const { writer(w, obj); }
  template <Tree J>
  bool to_tree(const T& obj, J& out, std::string& error) const {
    TreeOutput<J> o{out, error};
    writer(o, obj);
    return error.empty();
  }
};

template <class C, class M>
using codec_for = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

template <class C = void, class T, class M>
constexpr auto required(std::string_view key, M T::*member) {
  return Field<T, M, codec_for<C, M>, NoDefault>{key, member, Presence::Required};
}
template <class C = void, class T, class M>
constexpr auto optional(std::string_view key, M T::*member) {
  return Field<T, M, codec_for<C, M>, NoDefault>{key, member, Presence::Optional};
}
template <class C = void, class T, class M, class D = NoDefault>
constexpr auto defaulted(std::string_view key, M T::*member, D default_value = {}) {
  return Field<T, M, codec_for<C, M>, D>{key, member, Presence::Defaulted, default_value};
}
template <class T, class R, class W, class A = void (*)(T&)>
constexpr auto custom(std::string_view key, Presence presence, R reader, W writer, A on_absent = [](T&) {}) {
  return CustomField<T, R, W, A>{key, presence, reader, writer, on_absent};
}

// ---------------------------------------------------------------------------------------------
// Output options

enum class Style { Compact, Pretty };
enum class InvalidUtf8 {
  Replace,  // one U+FFFD per invalid sequence
  Fail,     // "path contains invalid UNICODE characters"
};

struct WriteOptions {
  Style style = Style::Compact;
  InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace;
};

// ---------------------------------------------------------------------------------------------
// Tables as data

// The JSON word of an enumeration value: the one table of its words.
template <DeclaredEnum E>
constexpr std::string_view word_of(E v) {
  return Enum<E>::words[static_cast<size_t>(v)];
}

// The value whose JSON word this is.
template <DeclaredEnum E>
constexpr std::optional<E> from_word(std::string_view word) {
  for (size_t i = 0; i < Enum<E>::words.size(); ++i) {
    if (Enum<E>::words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The field names of a declared record, in declaration order.
template <DeclaredRecord T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record<T>::fields);
}

// ---------------------------------------------------------------------------------------------
// Codecs of declared records and enumerations
//
// Every declared record has these six entry points. They are defined from the field table in
// common/json_codec.hpp and compiled once: the record's *_json.hpp names them
//
//   extern template struct Codec<Config>;
//
// and its *_json.cpp, which includes the codec machinery, instantiates them
//
//   template struct Codec<Config>;
//
// so that a file that reads or writes the record calls them instead of compiling the field
// table again. A record declared inside one source file needs neither line: that file
// includes the machinery and compiles its codec itself.
template <DeclaredRecord T>
struct Codec<T> {
  static bool read(TextReader& r, T& out);
  static bool read(TreeReader& t, const nlohmann::json& n, T& out);
  static bool read(TreeReader& t, const nlohmann::ordered_json& n, T& out);
  static void write(Writer& w, const T& v);
  static bool to_tree(const T& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const T& v, nlohmann::ordered_json& out, std::string& error);
};

// An enumeration's value: a string holding its word, or an object with the word as its single
// key and null as its value (on the tree path also an empty object). `index` is the word's
// position in `words`.
bool read_variant(TextReader& r, std::span<const std::string_view> words, size_t& index);
bool read_variant(TreeReader& t, const nlohmann::json& n, std::span<const std::string_view> words, size_t& index);
bool read_variant(TreeReader& t, const nlohmann::ordered_json& n, std::span<const std::string_view> words,
                  size_t& index);

namespace detail {
void write_word(Writer& w, std::string_view word);
void word_to_tree(std::string_view word, nlohmann::json& out);
void word_to_tree(std::string_view word, nlohmann::ordered_json& out);
}  // namespace detail

template <DeclaredEnum E>
struct Codec<E> {
  static constexpr auto& words = Enum<E>::words;
  static bool read(TextReader& r, E& out) {
    size_t index = 0;
    if (!read_variant(r, words, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, E& out) {
    size_t index = 0;
    if (!read_variant(t, n, words, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, E v) { detail::write_word(w, word_of(v)); }
  template <Tree J>
  static bool to_tree(E v, J& out, std::string&) {
    detail::word_to_tree(word_of(v), out);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Calls

namespace detail {
// The calls below without the value's type: one body each, compiled once in json.cpp. The
// value travels as a pointer beside the codec entry that knows its type.
using ReadText = bool (*)(TextReader&, void*);
template <Tree J>
using ReadTree = bool (*)(TreeReader&, const J&, void*);
using WriteValue = void (*)(Writer&, const void*);

template <class T>
bool read_text_as(TextReader& r, void* out) {
  return Codec<T>::read(r, *static_cast<T*>(out));
}
template <class T, Tree J>
bool read_tree_as(TreeReader& t, const J& n, void* out) {
  return Codec<T>::read(t, n, *static_cast<T*>(out));
}
template <class T>
void write_as(Writer& w, const void* value) {
  Codec<T>::write(w, *static_cast<const T*>(value));
}

JsonResult<void> read_document(std::string_view text, ReadText read, void* out);
JsonResult<void> read_tree_document(const nlohmann::json& node, ReadTree<nlohmann::json> read, void* out);
JsonResult<void> read_tree_document(const nlohmann::ordered_json& node, ReadTree<nlohmann::ordered_json> read,
                                    void* out);
JsonResult<void> append_document(std::string& out, WriteValue write, const void* value, WriteOptions options);
JsonResult<void> write_document(Sink& sink, WriteValue write, const void* value, WriteOptions options);
JsonResult<std::string> document_sha256(WriteValue write, const void* value, InvalidUtf8 invalid_utf8);
}  // namespace detail

// The calls work for every declared record and enumeration with this header alone. Other
// kinds (lists, maps, optional values, generic trees, texts and numbers on their own) are
// read and written by common/json_codec.hpp: a source that calls these for such a kind
// without including it fails to compile at the call, naming the kind's Codec.

// Reads one whole document: exactly one value, then nothing but white space.
template <class T>
JsonResult<T> from_text(std::string_view text) {
  T out{};
  if (auto done = detail::read_document(text, &detail::read_text_as<T>, &out); !done) {
    return std::unexpected(std::move(done).error());
  }
  return out;
}
// Reads a value from a parsed tree; messages carry no position.
template <class T, Tree J>
JsonResult<T> from_tree(const J& node) {
  T out{};
  if (auto done = detail::read_tree_document(node, &detail::read_tree_as<T, J>, &out); !done) {
    return std::unexpected(std::move(done).error());
  }
  return out;
}
// Appends the compact form to `out`; on failure `out` is left as it was.
template <class T>
JsonResult<void> append_compact(std::string& out, const T& value, InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace) {
  return detail::append_document(out, &detail::write_as<T>, &value, WriteOptions{Style::Compact, invalid_utf8});
}
template <class T>
JsonResult<std::string> to_compact(const T& value, InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace) {
  std::string out;
  if (auto done = append_compact(out, value, invalid_utf8); !done) return std::unexpected(std::move(done).error());
  return out;
}
template <class T>
JsonResult<std::string> to_pretty(const T& value, InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace) {
  std::string out;
  if (auto done = detail::append_document(out, &detail::write_as<T>, &value, WriteOptions{Style::Pretty, invalid_utf8});
      !done) {
    return std::unexpected(std::move(done).error());
  }
  return out;
}
// Streams the value into a sink (a file, a hash); the first failure of the value or the sink.
template <class T>
JsonResult<void> write(Sink& sink, const T& value, WriteOptions options = {}) {
  return detail::write_document(sink, &detail::write_as<T>, &value, options);
}
// SHA-256 of the compact form, as 64 lowercase hexadecimal digits, without rendering it whole.
template <class T>
JsonResult<std::string> compact_sha256(const T& value, InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace) {
  return detail::document_sha256(&detail::write_as<T>, &value, invalid_utf8);
}
// The digest a sealed document carries in its .seal() members: SHA-256 of the compact stream
// its record's `seal_stream` names, as 64 lowercase hexadecimal digits; and that stream itself.
// Both are defined with the codec machinery (common/json_codec.hpp), which the caller includes.
template <DeclaredRecord T>
JsonResult<std::string> seal_sha256(const T& document, InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace);
template <DeclaredRecord T>
JsonResult<void> write_seal_stream(Sink& sink, const T& document, InvalidUtf8 invalid_utf8 = InvalidUtf8::Replace);
// The generic form: a tree whose objects (nlohmann::json) print their keys in byte order.
// The caller includes the tree library to hold the result.
template <class T, Tree J = nlohmann::json>
JsonResult<J> to_tree(const T& value) {
  J out;
  std::string error;
  if (!Codec<T>::to_tree(value, out, error)) return std::unexpected(JsonError(std::move(error)));
  return out;
}

}  // namespace kelvanor::common::json
