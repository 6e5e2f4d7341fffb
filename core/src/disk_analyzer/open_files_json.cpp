/*
 * Compiles the OpenFileCheck JSON codec once, for the header's extern declaration.
 */
#include "disk_analyzer/open_files_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<disk_analyzer::open_files::OpenFileCheck>;

}  // namespace kelvanor::common::json
