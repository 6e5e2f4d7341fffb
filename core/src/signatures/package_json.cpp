/*
 * Gives the signed package its JSON codec. The payload's codec is instantiated once here to match
 * the extern declaration. Reading goes through the record table, where "signature" is checked
 * first and the payload members are flattened. Writing is done by hand, so the output is the
 * payload's canonical members followed by "signature".
 */
#include "signatures/package_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<signatures::package::SignaturePackagePayload>;

namespace {
using Package = signatures::package::SignedSignaturePackage;
using Table = detail::RecordCodec<Package>;
}  // namespace

bool Codec<Package>::read(TextReader& r, Package& out) { return Table::read(r, out); }
bool Codec<Package>::read(TreeReader& t, const nlohmann::json& n, Package& out) { return Table::read(t, n, out); }
bool Codec<Package>::read(TreeReader& t, const nlohmann::ordered_json& n, Package& out) {
  return Table::read(t, n, out);
}

// The comma fold writes each key and then its value in tuple order. This matches the member order
// of canonical_bytes, with "signature" added at the end.
void Codec<Package>::write(Writer& w, const Package& package) {
  w.begin_object();
  std::apply([&](const auto&... f) { ((w.key(f.key), f.write(w, package.payload)), ...); },
             Record<signatures::package::SignaturePackagePayload>::fields);
  w.key("signature");
  w.string(package.signature);
  w.end_object();
}

// to_tree uses the reading table and not write, so its member order follows the reading table,
// where "signature" comes first.
bool Codec<Package>::to_tree(const Package& v, nlohmann::json& out, std::string& error) {
  return Table::to_tree(v, out, error);
}
bool Codec<Package>::to_tree(const Package& v, nlohmann::ordered_json& out, std::string& error) {
  return Table::to_tree(v, out, error);
}

}  // namespace kelvanor::common::json
