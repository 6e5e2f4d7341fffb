/*
 * Explicitly instantiates the JSON codec of each root trust record, so that the matching extern
 * declarations in trust_root_json.hpp let every other translation unit link to these single copies
 * instead of compiling its own.
 */
#include "signatures/trust_root_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<signatures::trust_root::UpdateKey>;
template struct Codec<signatures::trust_root::UpdateRoleSpec>;
template struct Codec<signatures::trust_root::UpdateRootRoles>;
template struct Codec<signatures::trust_root::UpdateRootPayload>;
template struct Codec<signatures::trust_root::UpdateMetadataSignature>;
template struct Codec<signatures::trust_root::SignedUpdateRoot>;
template struct Codec<signatures::trust_root::RootBootstrap>;
template struct Codec<signatures::trust_root::UpdateRootChain>;

}  // namespace kelvanor::common::json
