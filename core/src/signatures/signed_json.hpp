#pragma once
// JSON plumbing shared by the signed documents of the update path (package, roots,
// timestamp, snapshot). Each of them carries its signed payload's members at its own top
// level beside the signature members, so the record tables below reach into the payload;
// and each is an object only, never the array form that plain records also accept, since
// a flattened array would have no field order worth trusting.
//
// Only the sources of those documents include this header.

#include <string_view>

#include "common/json_codec.hpp"

namespace kelvanor::signatures::signed_json {

namespace json = common::json;

// A required member of the payload (`Doc::*Outer`), read and written at the document's top
// level under `key`.
template <auto Outer, auto Inner, class Doc>
constexpr auto flat_field(std::string_view key) {
  return json::custom<Doc>(
      key, json::Presence::Required, [](auto& in, Doc& doc) { return in.read((doc.*Outer).*Inner); },
      [](auto& out, const Doc& doc) { out.value((doc.*Outer).*Inner); });
}

// The record codec of `T` (declared with json::Record<T>) behind a check that the value is
// an object; anything else is refused as "invalid type: ..., expected struct Name".
template <class T>
struct ObjectOnlyCodec {
  using Inner = json::detail::RecordCodec<T>;

  static bool read(json::TextReader& r, T& out) {
    if (r.peek() != json::Kind::Object) return r.fail_invalid_type(Inner::expecting());
    return Inner::read(r, out);
  }
  template <json::Tree J>
  static bool read(json::TreeReader& t, const J& n, T& out) {
    if (!n.is_object()) return t.fail(json::msg::invalid_type(json::describe_node(n), Inner::expecting()));
    return Inner::read(t, n, out);
  }
  static void write(json::Writer& w, const T& v) { Inner::write(w, v); }
  template <json::Tree J>
  static bool to_tree(const T& v, J& out, std::string& error) {
    return Inner::to_tree(v, out, error);
  }
};

}  // namespace kelvanor::signatures::signed_json
