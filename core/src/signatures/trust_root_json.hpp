/*
 * Maps each root trust struct to its JSON keys through a Record specialization that names the type
 * and pairs every key with the member it fills, nested structs being read through their own
 * Record. The field tuples list keys in the same order the structs declare their members.
 * UpdateRootPayload's canonical bytes are described as compact JSON in field order, so the keys,
 * names and order of the payload's fields decide the bytes every root signature covers. Changing
 * any of them would leave existing signatures over different bytes. Signatures themselves stay
 * outside the payload record.
 */
#pragma once
// The JSON forms of the root trust documents. Every key is required, appears once and must
// be declared: an undeclared key is refused at every level, a time stamp included. A signed
// root holds its payload's members at its own top level beside "signatures" and is read
// from an object only.

#include "common/types_json.hpp"
#include "signatures/signed_json.hpp"
#include "signatures/trust_root.hpp"

namespace kelvanor::common::json {

// Reading only binds the three strings; whether the algorithm is Ed25519 and the hex is a real
// curve point is not part of this mapping.
template <>
struct Record<signatures::trust_root::UpdateKey> {
  using T = signatures::trust_root::UpdateKey;
  static constexpr std::string_view name = "UpdateKey";
  static constexpr auto fields = std::tuple{required("key_id", &T::key_id), required("algorithm", &T::algorithm),
                                            required("public_key_hex", &T::public_key_hex)};
};

// key_ids is taken in the order received; the strictly ascending rule noted on the struct is not
// enforced by this record.
template <>
struct Record<signatures::trust_root::UpdateRoleSpec> {
  using T = signatures::trust_root::UpdateRoleSpec;
  static constexpr std::string_view name = "UpdateRoleSpec";
  static constexpr auto fields = std::tuple{required("key_ids", &T::key_ids), required("threshold", &T::threshold)};
};

// All four roles are required, so a root that leaves one out is refused while reading rather than
// parsed as an empty spec with threshold 0.
template <>
struct Record<signatures::trust_root::UpdateRootRoles> {
  using T = signatures::trust_root::UpdateRootRoles;
  static constexpr std::string_view name = "UpdateRootRoles";
  static constexpr auto fields = std::tuple{required("root", &T::root), required("targets", &T::targets),
                                            required("snapshot", &T::snapshot), required("timestamp", &T::timestamp)};
};

// Eight keys in struct order; this is the record whose compact form the root signatures sign.
template <>
struct Record<signatures::trust_root::UpdateRootPayload> {
  using T = signatures::trust_root::UpdateRootPayload;
  static constexpr std::string_view name = "UpdateRootPayload";
  static constexpr auto fields = std::tuple{
      required("format_version", &T::format_version),
      required("role", &T::role),
      required("version", &T::version),
      required("generated_at", &T::generated_at),
      required("expires_at", &T::expires_at),
      required("consistent_snapshot", &T::consistent_snapshot),
      required("keys", &T::keys),
      required("roles", &T::roles)};
};

template <>
struct Record<signatures::trust_root::UpdateMetadataSignature> {
  using T = signatures::trust_root::UpdateMetadataSignature;
  static constexpr std::string_view name = "UpdateMetadataSignature";
  static constexpr auto fields = std::tuple{required("key_id", &T::key_id), required("signature", &T::signature)};
};

template <>
struct Record<signatures::trust_root::SignedUpdateRoot> {
  using T = signatures::trust_root::SignedUpdateRoot;
  using P = signatures::trust_root::UpdateRootPayload;
  static constexpr std::string_view name = "SignedUpdateRoot";
  static constexpr bool objects_only = true;
  // The eight flat fields fill the payload from the object's top level and only "signatures" fills
  // the list, so canonical bytes rebuilt from the payload never include the signature list.
  static constexpr auto fields = std::tuple{
      signatures::signed_json::flat_field<&T::payload, &P::format_version, T>("format_version"),
      signatures::signed_json::flat_field<&T::payload, &P::role, T>("role"),
      signatures::signed_json::flat_field<&T::payload, &P::version, T>("version"),
      signatures::signed_json::flat_field<&T::payload, &P::generated_at, T>("generated_at"),
      signatures::signed_json::flat_field<&T::payload, &P::expires_at, T>("expires_at"),
      signatures::signed_json::flat_field<&T::payload, &P::consistent_snapshot, T>("consistent_snapshot"),
      signatures::signed_json::flat_field<&T::payload, &P::keys, T>("keys"),
      signatures::signed_json::flat_field<&T::payload, &P::roles, T>("roles"),
      required("signatures", &T::signatures)};
};

// Unlike a root, a bootstrap carries one flat key set and one threshold with no roles, and its
// keys may come in any order.
template <>
struct Record<signatures::trust_root::RootBootstrap> {
  using T = signatures::trust_root::RootBootstrap;
  static constexpr std::string_view name = "RootBootstrap";
  static constexpr auto fields = std::tuple{
      required("format_version", &T::format_version), required("role", &T::role),
      required("initial_root_version", &T::initial_root_version), required("keys", &T::keys),
      required("threshold", &T::threshold)};
};

// Each element of roots is read with the SignedUpdateRoot record, so every root in the chain must
// itself be an object.
template <>
struct Record<signatures::trust_root::UpdateRootChain> {
  using T = signatures::trust_root::UpdateRootChain;
  static constexpr std::string_view name = "UpdateRootChain";
  static constexpr auto fields = std::tuple{required("format_version", &T::format_version), required("role", &T::role),
                                            required("roots", &T::roots)};
};

// The entry points of these records are compiled once, in trust_root_json.cpp.
extern template struct Codec<signatures::trust_root::UpdateKey>;
extern template struct Codec<signatures::trust_root::UpdateRoleSpec>;
extern template struct Codec<signatures::trust_root::UpdateRootRoles>;
extern template struct Codec<signatures::trust_root::UpdateRootPayload>;
extern template struct Codec<signatures::trust_root::UpdateMetadataSignature>;
extern template struct Codec<signatures::trust_root::SignedUpdateRoot>;
extern template struct Codec<signatures::trust_root::RootBootstrap>;
extern template struct Codec<signatures::trust_root::UpdateRootChain>;

}  // namespace kelvanor::common::json
