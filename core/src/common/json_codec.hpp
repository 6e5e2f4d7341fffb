/*
 * Defines how each kind of value travels between C++ objects and JSON on three routes: reading
 * from a streaming TextReader, reading from an nlohmann tree through a TreeReader, and writing to
 * a Writer or building a tree. Each Codec specialization supplies all of them, and containers and
 * records reach their elements and fields by calling Codec<V> again. The readers report errors by
 * calling fail on the reader and returning false, and callers stop at the first false. Records are
 * driven by RecordCodec, which walks the compile-time field table R::fields for keyed objects,
 * positional arrays, plain writing and the seal digest stream.
 */
#pragma once
// The codec machinery of the JSON layer: how each kind of value (the basic kinds, optional
// values, lists, maps, generic trees) is read on both paths and written, and how a declared
// record's field table becomes the record's entry points (common/json.hpp declares them).
//
// Include it only from source files: a record's own *_json.cpp, a source that declares a
// record of its own, or one that reads or writes lists, maps or trees on their own. It
// brings in the whole tree library and the writer, and a header that many files include must
// stay cheap. Nothing here is meant to be read to use the layer; the tables and the calls in
// common/json.hpp are the interface.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::json {

// The input of a custom field's reader lambda on the tree path.
template <Tree J>
struct TreeInput {
  // The reader whose fail records the error for the whole tree read; a custom field lambda must
  // report through it so the caller sees one error state.
  TreeReader& reader;
  // The tree node for this field alone, not the enclosing record.
  const J& node;
  template <class V>
  bool read(V& out) {
    // Hands the node to the reader's generic read, so a custom field can read any type that has a
    // Codec.
    return reader.read(node, out);
  }
  bool fail(std::string message) { return reader.fail(std::move(message)); }
};

// The output of a writer lambda when a record becomes a tree.
template <Tree J>
struct TreeOutput {
  J& node;
  std::string& error;
  template <class V>
  void value(const V& v) {
    // Once an error is set, later values are ignored, so the first error wins; the bool from
    // to_tree is dropped because the error string already carries the failure.
    if (error.empty()) (void)Codec<V>::to_tree(v, node, error);
  }
  bool fail(std::string message) {
    // Keeps only the first message and always returns false, so a lambda can end with `return
    // out.fail(...)`.
    if (error.empty()) error = std::move(message);
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// Basic kinds

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, std::string& out) {
    // Only a JSON string is accepted; a number such as 5 is reported as an invalid type rather
    // than turned into text.
    if (!n.is_string()) return t.fail(msg::invalid_type(describe_node(n), "a string"));
    out = n.template get_ref<const std::string&>();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  template <Tree J>
  static bool to_tree(const std::string& v, J& out, std::string&) {
    // The text goes through platform::utf8::to_lossy before it is stored, because tree strings are
    // serialized later with no chance to report bad bytes.
    out = platform::utf8::to_lossy(v);
    return true;
  }
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, bool& out) {
    if (!n.is_boolean()) return t.fail(msg::invalid_type(describe_node(n), "a boolean"));
    out = n.template get<bool>();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  template <Tree J>
  static bool to_tree(bool v, J& out, std::string&) {
    out = v;
    return true;
  }
};

namespace detail {
template <class U>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<U, uint8_t>) return "u8";
  if constexpr (std::is_same_v<U, uint16_t>) return "u16";
  if constexpr (std::is_same_v<U, uint32_t>) return "u32";
  if constexpr (std::is_same_v<U, uint64_t>) return "u64";
  if constexpr (std::is_same_v<U, int32_t>) return "i32";
  if constexpr (std::is_same_v<U, int64_t>) return "i64";
}

// Gives both a signed and an unsigned view of an integer node. For -5: negative is true, i is -5
// and u holds its bit pattern, which callers must not use. For 7 stored as unsigned, only u is
// set. Float nodes such as 3.0 fall to the default case and fail as the wrong type.
template <Tree J>
bool tree_integer(TreeReader& t, const J& n, std::string_view expected, bool& negative, uint64_t& u, int64_t& i) {
  switch (n.type()) {
    case J::value_t::number_unsigned:
      negative = false;
      u = n.template get<uint64_t>();
      return true;
    case J::value_t::number_integer:
      i = n.template get<int64_t>();
      negative = i < 0;
      u = static_cast<uint64_t>(i);
      return true;
    default: return t.fail(msg::invalid_type(describe_node(n), expected));
  }
}

template <class U>
struct UnsignedCodec {
  static constexpr std::string_view name = integer_name<U>();
  static bool read(TextReader& r, U& out) {
    uint64_t v = 0;
    // The text reader gets the target's maximum, so it rejects 256 for u8 itself; the narrowing
    // cast below can then never wrap.
    if (!r.read_u64(v, std::numeric_limits<U>::max(), name)) return false;
    out = static_cast<U>(v);
    return true;
  }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, U& out) {
    bool negative = false;
    uint64_t u = 0;
    int64_t i = 0;
    if (!tree_integer(t, n, name, negative, u, i)) return false;
    // Any negative value fails here, whatever the target width.
    if (negative) return t.fail(msg::invalid_value(msg::describe_integer(i), name));
    // Example: 300 read as u8 exceeds 255 and fails with the value quoted.
    if (u > std::numeric_limits<U>::max()) return t.fail(msg::invalid_value(msg::describe_integer(u), name));
    out = static_cast<U>(u);
    return true;
  }
  static void write(Writer& w, U v) { w.uint(v); }
  template <Tree J>
  static bool to_tree(U v, J& out, std::string&) {
    out = static_cast<uint64_t>(v);
    return true;
  }
};

template <class S>
struct SignedCodec {
  static constexpr std::string_view name = integer_name<S>();
  static bool read(TextReader& r, S& out) {
    int64_t v = 0;
    // The text path always parses a full i64 first, then narrows; 3000000000 parses but fails the
    // i32 range check below.
    if (!r.read_i64(v, name)) return false;
    if (v < std::numeric_limits<S>::min() || v > std::numeric_limits<S>::max()) {
      return r.fail(msg::invalid_value(msg::describe_integer(v), name));
    }
    out = static_cast<S>(v);
    return true;
  }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, S& out) {
    bool negative = false;
    uint64_t u = 0;
    int64_t i = 0;
    if (!tree_integer(t, n, name, negative, u, i)) return false;
    // Non-negative values arrive in u, which may exceed INT64_MAX (e.g. 2^63), so the bound is
    // checked before moving it into i.
    if (!negative) {
      if (u > static_cast<uint64_t>(std::numeric_limits<S>::max())) {
        return t.fail(msg::invalid_value(msg::describe_integer(u), name));
      }
      i = static_cast<int64_t>(u);
    } else if (i < std::numeric_limits<S>::min()) {
      return t.fail(msg::invalid_value(msg::describe_integer(i), name));
    }
    out = static_cast<S>(i);
    return true;
  }
  static void write(Writer& w, S v) { w.sint(v); }
  template <Tree J>
  static bool to_tree(S v, J& out, std::string&) {
    out = static_cast<int64_t>(v);
    return true;
  }
};
}  // namespace detail

template <>
struct Codec<uint8_t> : detail::UnsignedCodec<uint8_t> {};
template <>
struct Codec<uint16_t> : detail::UnsignedCodec<uint16_t> {};
template <>
struct Codec<uint32_t> : detail::UnsignedCodec<uint32_t> {};
template <>
struct Codec<uint64_t> : detail::UnsignedCodec<uint64_t> {};
template <>
struct Codec<int32_t> : detail::SignedCodec<int32_t> {};
template <>
struct Codec<int64_t> : detail::SignedCodec<int64_t> {};

template <>
struct Codec<double> {
  static bool read(TextReader& r, double& out) { return r.read_f64(out); }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, double& out) {
    // Any numeric node is accepted, integers included, and converted to double.
    if (!n.is_number()) return t.fail(msg::invalid_type(describe_node(n), "f64"));
    out = n.template get<double>();
    return true;
  }
  static void write(Writer& w, double v) { w.number(v); }
  template <Tree J>
  static bool to_tree(double v, J& out, std::string&) {
    out = v;
    return true;
  }
};

// Absent or null: none.
template <class V>
struct Codec<std::optional<V>> {
  static bool read(TextReader& r, std::optional<V>& out) {
    // A null is consumed and clears the optional; anything else is read as the inner type.
    if (r.peek() == Kind::Null) {
      out.reset();
      return r.read_null();
    }
    // An engaged optional is read in place rather than replaced, so the inner codec decides what
    // its earlier contents become.
    if (!out) out.emplace();
    return Codec<V>::read(r, *out);
  }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, std::optional<V>& out) {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<V>::read(t, n, *out);
  }
  static void write(Writer& w, const std::optional<V>& v) {
    if (v) {
      Codec<V>::write(w, *v);
    } else {
      w.null();
    }
  }
  template <Tree J>
  static bool to_tree(const std::optional<V>& v, J& out, std::string& error) {
    if (!v) {
      out = nullptr;
      return true;
    }
    return Codec<V>::to_tree(*v, out, error);
  }
};

template <class V>
struct Codec<std::vector<V>> {
  static bool read(TextReader& r, std::vector<V>& out) {
    if (!r.begin_array()) return false;
    // Cleared only once the array has opened, so a non-array input leaves out as it was; a failure
    // partway leaves the elements read so far.
    out.clear();
    while (r.next_element()) {
      out.emplace_back();
      if (!Codec<V>::read(r, out.back())) return false;
    }
    // next_element returns false both at the end and on error, so failed() tells the two apart.
    return !r.failed();
  }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, std::vector<V>& out) {
    if (!n.is_array()) return t.fail(msg::invalid_type(describe_node(n), "a sequence"));
    out.clear();
    out.reserve(n.size());
    for (const auto& element : n) {
      out.emplace_back();
      if (!Codec<V>::read(t, element, out.back())) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<V>& v) {
    w.begin_array();
    for (const auto& element : v) Codec<V>::write(w, element);
    w.end_array();
  }
  template <Tree J>
  static bool to_tree(const std::vector<V>& v, J& out, std::string& error) {
    out = J::array();
    for (const auto& element : v) {
      J child;
      if (!Codec<V>::to_tree(element, child, error)) return false;
      out.push_back(std::move(child));
    }
    return true;
  }
};

// A map from text to values, written in ascending byte order of its keys; a key given twice
// keeps the later value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static bool read(TextReader& r, std::map<std::string, V>& out) {
    if (!r.begin_object()) return false;
    out.clear();
    std::string_view key;
    while (r.next_key(key)) {
      V value{};
      // The key is copied into an owned string before the value is read, so the stored key never
      // depends on the view once the reader moves on.
      std::string k(key);
      if (!Codec<V>::read(r, value)) return false;
      // insert_or_assign makes a repeated key keep its later value, as the comment above the type
      // states.
      out.insert_or_assign(std::move(k), std::move(value));
    }
    return !r.failed();
  }
  template <Tree J>
  static bool read(TreeReader& t, const J& n, std::map<std::string, V>& out) {
    if (!n.is_object()) return t.fail(msg::invalid_type(describe_node(n), "a map"));
    out.clear();
    for (auto it = n.begin(); it != n.end(); ++it) {
      V value{};
      if (!Codec<V>::read(t, it.value(), value)) return false;
      // The same rule as the text path; on a tree, repeats depend on what the parsed object still
      // holds.
      out.insert_or_assign(it.key(), std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, value] : v) {
      w.key(k);
      Codec<V>::write(w, value);
    }
    w.end_object();
  }
  template <Tree J>
  static bool to_tree(const std::map<std::string, V>& v, J& out, std::string& error) {
    out = J::object();
    for (const auto& [k, value] : v) {
      J child;
      if (!Codec<V>::to_tree(value, child, error)) return false;
      out[platform::utf8::to_lossy(k)] = std::move(child);
    }
    return true;
  }
};

namespace detail {
// Copies a tree into another nlohmann flavour by rebuilding it node by node; when both types match
// it is a plain copy. Kinds not listed in the switch become null.
template <Tree To, Tree From>
To convert_tree(const From& from) {
  if constexpr (std::is_same_v<To, From>) {
    return from;
  } else {
    switch (from.type()) {
      case From::value_t::array: {
        To out = To::array();
        for (const auto& element : from) out.push_back(convert_tree<To>(element));
        return out;
      }
      case From::value_t::object: {
        To out = To::object();
        // Object keys are reinserted one by one, so the order depends on To's own object storage,
        // not on From's.
        for (auto it = from.begin(); it != from.end(); ++it) out[it.key()] = convert_tree<To>(it.value());
        return out;
      }
      case From::value_t::null: return To(nullptr);
      case From::value_t::boolean: return To(from.template get<bool>());
      case From::value_t::number_unsigned: return To(from.template get<uint64_t>());
      case From::value_t::number_integer: return To(from.template get<int64_t>());
      case From::value_t::number_float: return To(from.template get<double>());
      case From::value_t::string: return To(from.template get_ref<const std::string&>());
      default: return To(nullptr);
    }
  }
}
}  // namespace detail

// A value kept as a generic tree (any JSON).
template <Tree T>
struct Codec<T> {
  // The text reader parses the whole value, of whatever kind, straight into the tree.
  static bool read(TextReader& r, T& out) { return r.read_tree(out); }
  template <Tree J>
  static bool read(TreeReader&, const J& n, T& out) {
    out = detail::convert_tree<T>(n);
    return true;
  }
  static void write(Writer& w, const T& v) { write_tree(w, v); }
  template <Tree J>
  static bool to_tree(const T& v, J& out, std::string&) {
    out = detail::convert_tree<J>(v);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

template <class T>
struct RecordCodec {
  using R = Record<T>;
  using Fields = std::decay_t<decltype(R::fields)>;
  // The field count, which sizes the key array, the seen flags and the reader tables.
  static constexpr size_t N = std::tuple_size_v<Fields>;

  // Records that declare no unknown_keys refuse keys they do not know.
  static constexpr UnknownKeys unknown_keys() {
    if constexpr (requires { R::unknown_keys; }) {
      return R::unknown_keys;
    } else {
      return UnknownKeys::Refuse;
    }
  }
  // Built once, on first use, from each field's key in table order; index i here matches field i
  // everywhere else.
  static const std::array<std::string_view, N>& keys() {
    static const std::array<std::string_view, N> k = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, N>{std::get<I>(R::fields).key...};
    }(std::make_index_sequence<N>{});
    return k;
  }
  // When true, the positional array form below is turned off and arrays fail as the wrong type.
  static constexpr bool objects_only() {
    if constexpr (requires { R::objects_only; }) {
      return R::objects_only;
    } else {
      return false;
    }
  }
  static std::string expecting() { return fmt::format("struct {}", R::name); }
  static std::string length_expecting() {
    if constexpr (requires { R::length_expecting; }) {
      return std::string(R::length_expecting);
    } else {
      // Used in length errors, e.g. "struct Point with 3 elements" for a three-field record named
      // Point.
      return fmt::format("struct {} with {} elements", R::name, N);
    }
  }

  // Returns the field index or N when absent. The guess is the field after the last match, so keys
  // given in table order each match with one comparison; out-of-order keys fall back to the linear
  // scan.
  static size_t find(std::string_view key, size_t guess) {
    const auto& k = keys();
    if (guess < N && k[guess] == key) return guess;
    for (size_t i = 0; i < N; ++i) {
      if (k[i] == key) return i;
    }
    return N;
  }

  // Per-field entry points, indexed at run time.
  template <size_t I>
  static bool read_text_field(TextReader& r, T& obj) {
    // Each instantiation reads exactly one field, so a function pointer to it can be stored in a
    // table.
    return std::get<I>(R::fields).read(r, obj);
  }
  template <size_t I, Tree J>
  static bool read_tree_field(TreeReader& t, const J& n, T& obj) {
    return std::get<I>(R::fields).read(t, n, obj);
  }
  using TextFn = bool (*)(TextReader&, T&);
  template <Tree J>
  using TreeFn = bool (*)(TreeReader&, const J&, T&);

  // Turns the compile-time field index into a table, so a key found at run time can dispatch to
  // its field's reader.
  static constexpr std::array<TextFn, N> text_readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<TextFn, N>{&read_text_field<I>...};
  }(std::make_index_sequence<N>{});
  template <Tree J>
  static constexpr std::array<TreeFn<J>, N> tree_readers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<TreeFn<J>, N>{&read_tree_field<I, J>...};
  }(std::make_index_sequence<N>{});

  template <class Fail>
  static bool settle(const std::array<bool, N>& seen, T& obj, Fail&& fail) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (settle_one<I>(seen[I], obj, fail) && ...);
    }(std::make_index_sequence<N>{});
  }
  template <size_t I, class Fail>
  static bool settle_one(bool seen, T& obj, Fail& fail) {
    if (seen) return true;
    const auto& f = std::get<I>(R::fields);
    // A required field that was never seen fails; any other unseen field gets its default.
    if (f.presence == Presence::Required) return fail(msg::missing_field(f.key));
    f.apply_default(obj);
    return true;
  }

  // The array form: element i is field i; past the end, defaulted fields take their default.
  template <class Next, class ReadAt, class Fail>
  static bool read_elements(T& obj, Next&& next, ReadAt&& read_at, Fail&& fail) {
    // After the N fields, the fold result must be followed by either an early end or next.done(),
    // which rejects surplus elements.
    bool ended = false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (element<I>(obj, ended, next, read_at, fail) && ...);
    }(std::make_index_sequence<N>{}) && (ended || next.done());
  }
  template <size_t I, class Next, class ReadAt, class Fail>
  static bool element(T& obj, bool& ended, Next& next, ReadAt& read_at, Fail& fail) {
    // Example with N = 3 and a two-element array: fields 0 and 1 are read; at field 2, next() is
    // false without an error, so ended is set, and field 2 takes its default or fails with
    // invalid_length(2, ...). Every later field follows the same rule.
    if (!ended) {
      if (next()) return read_at.template operator()<I>();
      // next() is false both at the end and on a read error; only the end may fall through to
      // defaults.
      if (next.failed()) return false;
      ended = true;
    }
    const auto& f = std::get<I>(R::fields);
    if (f.presence == Presence::Defaulted) {
      f.apply_default(obj);
      return true;
    }
    return fail(msg::invalid_length(I, length_expecting()));
  }

  static bool read(TextReader& r, T& obj) {
    const Kind k = r.peek();
    if (k == Kind::Object) {
      if (!r.begin_object()) return false;
      std::array<bool, N> seen{};
      std::string_view key;
      // Starts at field 0 so an object written in table order matches without scanning.
      size_t guess = 0;
      while (r.next_key(key)) {
        const size_t i = find(key, guess);
        if (i == N) {
          if (unknown_keys() == UnknownKeys::Skip) {
            // A skipped key's value must still be consumed, or the next key read would land in the
            // middle of it.
            if (!r.skip_value()) return false;
            continue;
          }
          return r.fail_at_key(msg::unknown_field(key, keys()));
        }
        // The same key twice fails rather than letting the later value overwrite the first.
        if (seen[i]) return r.fail_at_key(msg::duplicate_field(keys()[i]));
        seen[i] = true;
        guess = i + 1;
        if (!text_readers[i](r, obj)) return false;
      }
      // next_key returns false on error as well as at the end, so settle must not run over a
      // broken read.
      if (r.failed()) return false;
      return settle(seen, obj, [&r](std::string m) { return r.fail(std::move(m)); });
    }
    if (k == Kind::Array && !objects_only()) {
      if (!r.begin_array()) return false;
      struct Next {
        TextReader& r;
        bool operator()() { return r.next_element(); }
        bool failed() const { return r.failed(); }
        bool done() { return r.end_fixed_array(); }
      } next{r};
      // A template lambda; read_elements calls it as read_at.template operator()<I>() so each
      // element reaches field I's reader.
      auto read_at = [&r, &obj]<size_t I>() { return read_text_field<I>(r, obj); };
      return read_elements(obj, next, read_at, [&r](std::string m) { return r.fail(std::move(m)); });
    }
    return r.fail_invalid_type(expecting());
  }

  template <Tree J>
  static bool read(TreeReader& t, const J& n, T& obj) {
    // Same order as the text path, except no failed() check follows the loop, because iterating a
    // parsed tree cannot fail.
    if (n.is_object()) {
      std::array<bool, N> seen{};
      size_t guess = 0;
      for (auto it = n.begin(); it != n.end(); ++it) {
        const std::string& key = it.key();
        const size_t i = find(key, guess);
        if (i == N) {
          if (unknown_keys() == UnknownKeys::Skip) continue;
          return t.fail(msg::unknown_field(key, keys()));
        }
        if (seen[i]) return t.fail(msg::duplicate_field(keys()[i]));
        seen[i] = true;
        guess = i + 1;
        // tree_readers is a variable template, so each tree flavour J gets its own table.
        if (!tree_readers<J>[i](t, it.value(), obj)) return false;
      }
      return settle(seen, obj, [&t](std::string m) { return t.fail(std::move(m)); });
    }
    if (n.is_array() && !objects_only()) {
      struct Next {
        const J& n;
        TreeReader& t;
        size_t at = 0;
        // Counts elements against the node's size; read_at indexes n[I] directly, which equals at
        // - 1 because calls run in field order.
        bool operator()() { return at++ < n.size(); }
        bool failed() const { return t.failed(); }
        bool done() {
          // An array longer than the record is refused with its actual size, e.g. 5 elements for a
          // three-field record.
          if (n.size() > N) return t.fail(msg::invalid_length(n.size(), msg::elements_in_sequence(N)));
          return true;
        }
      } next{n, t};
      auto read_at = [&t, &n, &obj]<size_t I>() { return read_tree_field<I, J>(t, n[I], obj); };
      return read_elements(obj, next, read_at, [&t](std::string m) { return t.fail(std::move(m)); });
    }
    return t.fail(msg::invalid_type(describe_node(n), expecting()));
  }

  // Fields are written in table order, and those whose is_left_out holds are skipped, key
  // included.
  static void write(Writer& w, const T& obj) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.is_left_out(obj)) return;
                w.key(f.key);
                f.write(w, obj);
              }(),
              ...);
        },
        R::fields);
    w.end_object();
  }

  static constexpr SealStream seal_stream() {
    if constexpr (requires { R::seal_stream; }) {
      return R::seal_stream;
    } else {
      // Records that declare no seal_stream use SealEmpty.
      return SealStream::SealEmpty;
    }
  }
  static constexpr bool has_seal() {
    return std::apply([](const auto&... f) { return (f.is_seal || ...); }, R::fields);
  }

  // The stream json::seal_sha256 digests (see SealStream in common/json.hpp).
  static void write_seal_stream(Writer& w, const T& obj) {
    // Compile-time check that some field in the table is marked as the seal, since the stream
    // below special-cases it.
    static_assert(has_seal(), "a sealed record marks its digest member with .seal()");
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // With SealLeftOut the seal member is dropped while every other field is written,
                // even those normally left out; otherwise normal leaving-out applies and the seal,
                // when present, is written as an empty string.
                if constexpr (seal_stream() == SealStream::SealLeftOut) {
                  if (f.is_seal) return;
                } else {
                  if (f.is_left_out(obj)) return;
                }
                w.key(f.key);
                if (f.is_seal) {
                  // The digest member's own value never enters the stream, so it can be stored in
                  // the record without changing what is digested.
                  w.string("");
                } else {
                  f.write(w, obj);
                }
              }(),
              ...);
        },
        R::fields);
    w.end_object();
  }

  template <Tree J>
  static bool to_tree(const T& obj, J& out, std::string& error) {
    // Starts from an empty object; if a field fails, the fold stops and out keeps the fields
    // already added, with the message in error.
    out = J::object();
    return std::apply(
        [&](const auto&... f) {
          return ([&] {
            if (f.is_left_out(obj)) return true;
            J child;
            if (!f.to_tree(obj, child, error)) return false;
            // Keys are the table's keys copied as they stand, with no lossy conversion.
            out[std::string(f.key)] = std::move(child);
            return true;
          }() && ...);
        },
        R::fields);
  }
};

}  // namespace detail

// The entry points that common/json.hpp declares for every record, defined from its table.
// A record's *_json.cpp instantiates them once; where a record's header names them
// `extern template`, including this file compiles none of them again.
template <DeclaredRecord T>
bool Codec<T>::read(TextReader& r, T& out) {
  // Each entry point only forwards to RecordCodec, so every record shares one implementation
  // driven by its field table.
  return detail::RecordCodec<T>::read(r, out);
}
template <DeclaredRecord T>
bool Codec<T>::read(TreeReader& t, const nlohmann::json& n, T& out) {
  return detail::RecordCodec<T>::read(t, n, out);
}
template <DeclaredRecord T>
bool Codec<T>::read(TreeReader& t, const nlohmann::ordered_json& n, T& out) {
  return detail::RecordCodec<T>::read(t, n, out);
}
template <DeclaredRecord T>
void Codec<T>::write(Writer& w, const T& v) {
  detail::RecordCodec<T>::write(w, v);
}
template <DeclaredRecord T>
bool Codec<T>::to_tree(const T& v, nlohmann::json& out, std::string& error) {
  return detail::RecordCodec<T>::to_tree(v, out, error);
}
template <DeclaredRecord T>
bool Codec<T>::to_tree(const T& v, nlohmann::ordered_json& out, std::string& error) {
  return detail::RecordCodec<T>::to_tree(v, out, error);
}

template <DeclaredRecord T>
JsonResult<void> write_seal_stream(Sink& sink, const T& document, InvalidUtf8 invalid_utf8) {
  // Compact style means the stream, and so the digest, depends only on content and not on layout
  // options.
  Writer w(sink, WriteOptions{Style::Compact, invalid_utf8});
  detail::RecordCodec<T>::write_seal_stream(w, document);
  return w.finish();
}

template <DeclaredRecord T>
JsonResult<std::string> seal_sha256(const T& document, InvalidUtf8 invalid_utf8) {
  Sha256Sink sink;
  // A write error is passed on unchanged, and no digest is produced for a stream that failed.
  if (auto done = write_seal_stream(sink, document, invalid_utf8); !done) return std::unexpected(std::move(done).error());
  // Returns the SHA-256 of the written stream, encoded as hex by the sink.
  return sink.finish_hex();
}

}  // namespace kelvanor::common::json
