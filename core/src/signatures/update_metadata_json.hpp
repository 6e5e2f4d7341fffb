/*
 * Tells the generic JSON codec how each update-metadata type maps to an object: every Record
 * specialisation gives a record name and a tuple of field descriptors that bind a key to a member
 * pointer. The artifact descriptor and the rollout policy are leaf records that the payload
 * records nest under "snapshot", "targets" and "rollout". The two signed records reach through
 * their payload member with flat_field, so one set of payload keys serves both the plain payload
 * records and the signed documents, and they add "signatures" as an ordinary required key.
 */
#pragma once
// The JSON forms of the timestamp and snapshot documents. Every key is required, appears
// once and must be declared, at every level; the signed documents hold their payload's
// members at the top level beside "signatures" and are read from objects only.

#include "common/types_json.hpp"
#include "signatures/signed_json.hpp"
#include "signatures/trust_root_json.hpp"
#include "signatures/update_metadata.hpp"

namespace kelvanor::common::json {

// This record states no range or format rule; the digest's form and the byte limits belong to
// verify_bytes.
template <>
struct Record<signatures::update_metadata::UpdateArtifactDescriptor> {
  using T = signatures::update_metadata::UpdateArtifactDescriptor;
  static constexpr std::string_view name = "UpdateArtifactDescriptor";
  static constexpr auto fields =
      std::tuple{required("version", &T::version), required("length", &T::length), required("sha256", &T::sha256)};
};

// The share is bound to a 16-bit member; its ceiling of kFullRolloutBasisPoints is not part of
// this record.
template <>
struct Record<signatures::update_metadata::RolloutPolicy> {
  using T = signatures::update_metadata::RolloutPolicy;
  static constexpr std::string_view name = "RolloutPolicy";
  static constexpr auto fields = std::tuple{
      required("rollout_id", &T::rollout_id), required("cohort_salt_hex", &T::cohort_salt_hex),
      required("percentage_basis_points", &T::percentage_basis_points), required("not_before", &T::not_before),
      required("halted", &T::halted)};
};

// The fixed values of format_version and role are not part of the record;
// TimestampPayload::validate is where they are decided.
template <>
struct Record<signatures::update_metadata::TimestampPayload> {
  using T = signatures::update_metadata::TimestampPayload;
  static constexpr std::string_view name = "TimestampPayload";
  static constexpr auto fields = std::tuple{
      required("format_version", &T::format_version), required("role", &T::role),
      required("version", &T::version),               required("generated_at", &T::generated_at),
      required("expires_at", &T::expires_at),         required("snapshot", &T::snapshot)};
};

// Beyond the timestamp payload's keys it carries root_version, the root binding, and nests the
// targets descriptor and the rollout policy.
template <>
struct Record<signatures::update_metadata::SnapshotPayload> {
  using T = signatures::update_metadata::SnapshotPayload;
  static constexpr std::string_view name = "SnapshotPayload";
  static constexpr auto fields = std::tuple{
      required("format_version", &T::format_version), required("role", &T::role),
      required("version", &T::version),               required("generated_at", &T::generated_at),
      required("expires_at", &T::expires_at),         required("root_version", &T::root_version),
      required("targets", &T::targets),               required("rollout", &T::rollout)};
};

// Each flat_field names the payload member and one payload field, so the key sits on the signed
// object itself; the key strings repeat those of the TimestampPayload record.
template <>
struct Record<signatures::update_metadata::SignedTimestamp> {
  using T = signatures::update_metadata::SignedTimestamp;
  using P = signatures::update_metadata::TimestampPayload;
  static constexpr std::string_view name = "SignedTimestamp";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      signatures::signed_json::flat_field<&T::payload, &P::format_version, T>("format_version"),
      signatures::signed_json::flat_field<&T::payload, &P::role, T>("role"),
      signatures::signed_json::flat_field<&T::payload, &P::version, T>("version"),
      signatures::signed_json::flat_field<&T::payload, &P::generated_at, T>("generated_at"),
      signatures::signed_json::flat_field<&T::payload, &P::expires_at, T>("expires_at"),
      signatures::signed_json::flat_field<&T::payload, &P::snapshot, T>("snapshot"),
      required("signatures", &T::signatures)};
};

// A member added to SnapshotPayload needs a flat_field here as well as an entry in its own record,
// or the signed form does not carry it.
template <>
struct Record<signatures::update_metadata::SignedSnapshot> {
  using T = signatures::update_metadata::SignedSnapshot;
  using P = signatures::update_metadata::SnapshotPayload;
  static constexpr std::string_view name = "SignedSnapshot";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      signatures::signed_json::flat_field<&T::payload, &P::format_version, T>("format_version"),
      signatures::signed_json::flat_field<&T::payload, &P::role, T>("role"),
      signatures::signed_json::flat_field<&T::payload, &P::version, T>("version"),
      signatures::signed_json::flat_field<&T::payload, &P::generated_at, T>("generated_at"),
      signatures::signed_json::flat_field<&T::payload, &P::expires_at, T>("expires_at"),
      signatures::signed_json::flat_field<&T::payload, &P::root_version, T>("root_version"),
      signatures::signed_json::flat_field<&T::payload, &P::targets, T>("targets"),
      signatures::signed_json::flat_field<&T::payload, &P::rollout, T>("rollout"),
      required("signatures", &T::signatures)};
};

// The entry points of these records are compiled once, in update_metadata_json.cpp.
extern template struct Codec<signatures::update_metadata::UpdateArtifactDescriptor>;
extern template struct Codec<signatures::update_metadata::RolloutPolicy>;
extern template struct Codec<signatures::update_metadata::TimestampPayload>;
extern template struct Codec<signatures::update_metadata::SnapshotPayload>;
extern template struct Codec<signatures::update_metadata::SignedTimestamp>;
extern template struct Codec<signatures::update_metadata::SignedSnapshot>;

}  // namespace kelvanor::common::json
