#pragma once
// The JSON form of the signed package, for the documents that carry one inside them (the
// verified-update record). The payload is written in declaration order with "signature"
// as the last member; on reading the members may come in any order, members that are none
// of the nine are skipped, and the value must be an object.

#include "common/json.hpp"
#include "common/types_json.hpp"
#include "signatures/package.hpp"
#include "signatures/provenance_json.hpp"
#include "signatures/signed_json.hpp"

namespace kelvanor::common::json {

template <>
struct Record<signatures::package::SignaturePackagePayload> {
  using T = signatures::package::SignaturePackagePayload;
  static constexpr std::string_view name = "SignaturePackagePayload";
  static constexpr auto fields = std::tuple{
      required("format_version", &T::format_version), required("role", &T::role),
      required("key_id", &T::key_id),                 required("version", &T::version),
      required("generated_at", &T::generated_at),     required("expires_at", &T::expires_at),
      required("signatures", &T::signatures),         required("provenance", &T::provenance)};
};

// Reading only: "signature" comes first so that a document without it is reported before
// any missing payload member.
template <>
struct Record<signatures::package::SignedSignaturePackage> {
  using T = signatures::package::SignedSignaturePackage;
  using P = signatures::package::SignaturePackagePayload;
  static constexpr std::string_view name = "SignedSignaturePackage";
  static constexpr bool objects_only = true;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{
      required("signature", &T::signature),
      signatures::signed_json::flat_field<&T::payload, &P::format_version, T>("format_version"),
      signatures::signed_json::flat_field<&T::payload, &P::role, T>("role"),
      signatures::signed_json::flat_field<&T::payload, &P::key_id, T>("key_id"),
      signatures::signed_json::flat_field<&T::payload, &P::version, T>("version"),
      signatures::signed_json::flat_field<&T::payload, &P::generated_at, T>("generated_at"),
      signatures::signed_json::flat_field<&T::payload, &P::expires_at, T>("expires_at"),
      signatures::signed_json::flat_field<&T::payload, &P::signatures, T>("signatures"),
      signatures::signed_json::flat_field<&T::payload, &P::provenance, T>("provenance")};
};

// Written as the payload's members in their own order with "signature" last (package_json.cpp).
template <>
struct Codec<signatures::package::SignedSignaturePackage> {
  using T = signatures::package::SignedSignaturePackage;
  static bool read(TextReader& r, T& out);
  static bool read(TreeReader& t, const nlohmann::json& n, T& out);
  static bool read(TreeReader& t, const nlohmann::ordered_json& n, T& out);
  static void write(Writer& w, const T& package);
  static bool to_tree(const T& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const T& v, nlohmann::ordered_json& out, std::string& error);
};

extern template struct Codec<signatures::package::SignaturePackagePayload>;

}  // namespace kelvanor::common::json
