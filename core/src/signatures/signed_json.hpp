#pragma once
// JSON plumbing shared by the signed documents of the update path (package, roots,
// timestamp, snapshot). Each of them carries its signed payload's members at its own top
// level beside the signature members, so their record tables reach into the payload; and
// each is declared `objects_only`, never the array form that plain records also accept,
// since a flattened array would have no field order worth trusting.
//
// Only the JSON headers of those documents include this header.

#include <string_view>

#include "common/json.hpp"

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

}  // namespace kelvanor::signatures::signed_json
