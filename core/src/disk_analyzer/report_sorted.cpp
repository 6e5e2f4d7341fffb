/*
 * Writes an AnalysisReport into a JSON writer as one object whose keys, at every level, come out
 * in ascending byte order, matching a generically built document without building one.
 * write_sorted is the only entry point. It calls one helper per nested type (config with its
 * budget, stats, volumes, directory summaries, duplicate groups, candidates with their evidence,
 * issues) and the list template for each vector. Each helper opens and closes its own object or
 * array, so the writer's nesting stays balanced only while every key call is followed by exactly
 * one value. An absent optional becomes null, never a dropped key, so each object always has the
 * same key set.
 */
#include "disk_analyzer/report_sorted.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvanor::disk_analyzer::models {

namespace {

using common::json::Writer;

// Every object below lists its keys in ascending byte order.

void optional_uint(Writer& w, const std::optional<uint64_t>& value) {
  // The caller has already written the key, so an absent value must still produce a value (null);
  // skipping it would leave a dangling key.
  value ? w.uint(*value) : w.null();
}

void optional_string(Writer& w, const std::optional<std::string>& value) {
  value ? w.string(*value) : w.null();
}

// Only object keys are ordered; array elements keep their vector order.
void strings(Writer& w, const std::vector<std::string>& values) {
  w.begin_array();
  for (const std::string& value : values) w.string(value);
  w.end_array();
}

// "max_duplicate_hash_bytes" precedes "max_duration_seconds" because 'p' < 'r' after the shared
// "max_du" prefix.
void write_budget(Writer& w, const AnalysisResourceBudget& b) {
  w.begin_object();
  w.key("max_duplicate_hash_bytes");
  optional_uint(w, b.max_duplicate_hash_bytes);
  w.key("max_duration_seconds");
  optional_uint(w, b.max_duration_seconds);
  w.key("max_files");
  optional_uint(w, b.max_files);
  w.end_object();
}

// Adding a field means placing its key by the same byte comparison, for example "paths" before
// "progress_interval_entries" ('a' < 'r') and "schema_version" before "stay_on_filesystem" ('c' <
// 't'). Otherwise the bytes no longer match the generic form.
void write_config(Writer& w, const AnalysisConfig& c) {
  w.begin_object();
  w.key("depth");
  w.string(json_name(c.depth));
  w.key("duplicate_min_bytes");
  w.uint(c.duplicate_min_bytes);
  w.key("excluded_paths");
  strings(w, c.excluded_paths);
  w.key("goal");
  w.string(json_name(c.goal));
  w.key("include_hidden");
  w.boolean(c.include_hidden);
  w.key("large_file_bytes");
  w.uint(c.large_file_bytes);
  w.key("min_log_age_days");
  w.uint(c.min_log_age_days);
  w.key("min_temp_age_days");
  w.uint(c.min_temp_age_days);
  w.key("old_file_age_days");
  w.uint(c.old_file_age_days);
  w.key("paths");
  strings(w, c.paths);
  w.key("progress_interval_entries");
  w.uint(c.progress_interval_entries);
  w.key("resource_budget");
  write_budget(w, c.resource_budget);
  w.key("schema_version");
  w.string(c.schema_version);
  w.key("stay_on_filesystem");
  w.boolean(c.stay_on_filesystem);
  w.key("targeted_categories");
  w.begin_array();
  // Categories are written by their JSON names in configured order, not sorted.
  for (const DiskCategory category : c.targeted_categories) w.string(json_name(category));
  w.end_array();
  w.key("top_directories_limit");
  w.uint(c.top_directories_limit);
  w.end_object();
}

// The four "duplicate_" keys sort on the letter after the prefix: files, groups, hash,
// reclaimable.
void write_stats(Writer& w, const AnalysisStats& s) {
  w.begin_object();
  w.key("allocated_bytes_scanned");
  w.uint(s.allocated_bytes_scanned);
  w.key("candidate_bytes");
  w.uint(s.candidate_bytes);
  w.key("candidate_count");
  w.uint(s.candidate_count);
  w.key("directories_scanned");
  w.uint(s.directories_scanned);
  w.key("duplicate_files");
  w.uint(s.duplicate_files);
  w.key("duplicate_groups");
  w.uint(s.duplicate_groups);
  w.key("duplicate_hash_bytes_read");
  w.uint(s.duplicate_hash_bytes_read);
  w.key("duplicate_reclaimable_bytes");
  w.uint(s.duplicate_reclaimable_bytes);
  w.key("files_scanned");
  w.uint(s.files_scanned);
  w.key("inaccessible_entries");
  w.uint(s.inaccessible_entries);
  w.key("logical_bytes_scanned");
  w.uint(s.logical_bytes_scanned);
  w.key("potential_reclaimable_bytes");
  w.uint(s.potential_reclaimable_bytes);
  w.key("recommended_count");
  w.uint(s.recommended_count);
  w.key("symlinks_skipped");
  w.uint(s.symlinks_skipped);
  w.end_object();
}

// "scope_root_count" precedes "total_bytes" and "used_bytes" by first letter.
void write_volume(Writer& w, const DiskVolumeSummary& v) {
  w.begin_object();
  w.key("available_bytes");
  w.uint(v.available_bytes);
  w.key("candidate_count");
  w.uint(v.candidate_count);
  w.key("file_system");
  w.string(v.file_system);
  w.key("mount_point");
  w.string(v.mount_point);
  w.key("potential_reclaimable_bytes");
  w.uint(v.potential_reclaimable_bytes);
  w.key("recommended_count");
  w.uint(v.recommended_count);
  w.key("scope_root_count");
  w.uint(v.scope_root_count);
  w.key("total_bytes");
  w.uint(v.total_bytes);
  w.key("used_bytes");
  w.uint(v.used_bytes);
  w.end_object();
}

void write_location(Writer& w, const DirectoryUsageSummary& d) {
  w.begin_object();
  w.key("allocated_bytes");
  w.uint(d.allocated_bytes);
  w.key("path");
  w.string(d.path);
  w.key("physical_file_count");
  w.uint(d.physical_file_count);
  w.end_object();
}

// "full_hash_sha256" sorts before "id" ('f' < 'i').
void write_group(Writer& w, const DuplicateGroup& g) {
  w.begin_object();
  w.key("canonical_path");
  w.string(g.canonical_path);
  w.key("duplicate_paths");
  strings(w, g.duplicate_paths);
  w.key("full_hash_sha256");
  w.string(g.full_hash_sha256);
  w.key("id");
  w.string(g.id);
  w.key("logical_bytes_each");
  w.uint(g.logical_bytes_each);
  w.key("reclaimable_allocated_bytes");
  w.uint(g.reclaimable_allocated_bytes);
  w.end_object();
}

// The field protected_ is written under the key "protected", which sorts between "path" ('a' <
// 'r') and "recommended".
void write_candidate(Writer& w, const DiskCandidate& c) {
  w.begin_object();
  w.key("action_class");
  w.string(json_name(c.action_class));
  w.key("age_days");
  optional_uint(w, c.age_days);
  w.key("allocated_bytes");
  w.uint(c.allocated_bytes);
  w.key("category");
  w.string(json_name(c.category));
  w.key("confidence_score");
  w.uint(c.confidence_score);
  w.key("duplicate_group_id");
  optional_string(w, c.duplicate_group_id);
  w.key("evidence");
  w.begin_array();
  // Each evidence entry is its own object with "reason" before "rule_id" ('e' < 'u').
  for (const CandidateEvidence& e : c.evidence) {
    w.begin_object();
    w.key("reason");
    w.string(e.reason);
    w.key("rule_id");
    w.string(e.rule_id);
    w.end_object();
  }
  w.end_array();
  w.key("id");
  w.string(c.id);
  w.key("logical_bytes");
  w.uint(c.logical_bytes);
  w.key("modified_at_unix");
  optional_uint(w, c.modified_at_unix);
  w.key("path");
  w.string(c.path);
  w.key("protected");
  w.boolean(c.protected_);
  w.key("recommended");
  w.boolean(c.recommended);
  w.key("risk_score");
  w.uint(c.risk_score);
  w.end_object();
}

void write_issue(Writer& w, const AnalysisIssue& i) {
  w.begin_object();
  w.key("code");
  w.string(i.code);
  w.key("message");
  w.string(i.message);
  w.key("path");
  optional_string(w, i.path);
  w.end_object();
}

// Write is any callable taking (Writer&, const T&); the helpers above are passed to it as plain
// functions.
template <class T, class Write>
void list(Writer& w, const std::vector<T>& items, Write write) {
  w.begin_array();
  for (const T& item : items) write(w, item);
  w.end_array();
}

}  // namespace

// Where one key is a prefix of another, the shorter sorts first: "top_directories" precedes
// "top_directories_total_count".
void write_sorted(Writer& w, const AnalysisReport& r) {
  w.begin_object();
  w.key("budget_stop_reason");
  // Null when no budget stopped the run.
  r.budget_stop_reason ? w.string(json_name(*r.budget_stop_reason)) : w.null();
  w.key("candidates");
  list(w, r.candidates, write_candidate);
  w.key("category_bytes");
  w.begin_object();
  // Keys are written in category_bytes' own iteration order; nothing here sorts them.
  for (const auto& [category, bytes] : r.category_bytes) {
    w.key(category);
    w.uint(bytes);
  }
  w.end_object();
  w.key("config");
  write_config(w, r.config);
  w.key("duplicate_groups");
  list(w, r.duplicate_groups, write_group);
  w.key("duration_ms");
  w.uint(r.duration_ms);
  w.key("engine_version");
  w.string(r.engine_version);
  w.key("finished_at");
  w.string(r.finished_at);
  w.key("issues");
  list(w, r.issues, write_issue);
  w.key("limitations");
  strings(w, r.limitations);
  w.key("platform");
  w.string(r.platform);
  w.key("rule_set");
  // rule_set is written inline rather than through a helper, with keys id, platform, version.
  w.begin_object();
  w.key("id");
  w.string(r.rule_set.id);
  w.key("platform");
  w.string(r.rule_set.platform);
  w.key("version");
  w.string(r.rule_set.version);
  w.end_object();
  w.key("schema_version");
  w.string(r.schema_version);
  w.key("session_id");
  w.string(r.session_id);
  w.key("started_at");
  w.string(r.started_at);
  w.key("stats");
  write_stats(w, r.stats);
  w.key("status");
  w.string(json_name(r.status));
  w.key("top_directories");
  list(w, r.top_directories, write_location);
  w.key("top_directories_total_count");
  w.uint(r.top_directories_total_count);
  w.key("volumes");
  list(w, r.volumes, write_volume);
  w.end_object();
}

}  // namespace kelvanor::disk_analyzer::models
