/*
 * Compiles the JSON codecs of the finding and report records here, once for the whole program.
 */
#include "audit/persistence_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<audit::persistence::PersistenceFinding>;
template struct Codec<audit::persistence::PersistenceAuditReport>;

}  // namespace kelvanor::common::json
