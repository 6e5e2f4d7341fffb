/*
 * Explicitly instantiates the JSON codec for the six update-metadata types, so the header's extern
 * declarations let every other translation unit link against these single copies.
 */
#include "signatures/update_metadata_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<signatures::update_metadata::UpdateArtifactDescriptor>;
template struct Codec<signatures::update_metadata::RolloutPolicy>;
template struct Codec<signatures::update_metadata::TimestampPayload>;
template struct Codec<signatures::update_metadata::SnapshotPayload>;
template struct Codec<signatures::update_metadata::SignedTimestamp>;
template struct Codec<signatures::update_metadata::SignedSnapshot>;

}  // namespace kelvanor::common::json
