/*
 * Explicitly instantiates the JSON codec of each disk-analysis record whose field table
 * models_json.hpp declares, so these entry points are compiled once here and the header's extern
 * declarations link against them.
 */
#include "disk_analyzer/models_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<dm::AnalysisResourceBudget>;
template struct Codec<dm::AnalysisConfig>;
template struct Codec<dm::AnalysisStats>;
template struct Codec<dm::AnalysisIssue>;
template struct Codec<dm::CandidateEvidence>;
template struct Codec<dm::DiskCandidate>;
template struct Codec<dm::DuplicateGroup>;
template struct Codec<dm::DiskVolumeSummary>;
template struct Codec<dm::RuleSetDescriptor>;
template struct Codec<dm::DirectoryUsageSummary>;
template struct Codec<dm::AnalysisReport>;
template struct Codec<dm::ProgressEvent>;

}  // namespace kelvanor::common::json
