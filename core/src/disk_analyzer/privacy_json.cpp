/*
 * Explicitly instantiates the JSON codecs of both redacted export records here, exactly once.
 */
#include "disk_analyzer/privacy_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<disk_analyzer::privacy::RedactedExportPrivacy>;
template struct Codec<disk_analyzer::privacy::RedactedAnalysisExport>;

}  // namespace kelvanor::common::json
