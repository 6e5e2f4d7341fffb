/*
 * Builds sealed checkpoint documents in each phase and writes them the way the store does, for the
 * document and store tests. sample_checkpoint fills a fixed envelope and adds the payload its
 * phase carries: progress for prepared, the inventory for inventory-complete and a report for
 * complete. It then matches that payload's session, config and times to the envelope and seals
 * last, so every edit must come before the seal. write_document creates a new file and passes the
 * document to write_checkpoint_file. sample_inventory is also what the store tests compare the
 * stored inventory against.
 */
#pragma once
// Checkpoint documents in each phase, sealed, for the checkpoint tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk_analyzer/checkpoint.hpp"
#include "disk_analyzer/models_fixtures.hpp"

namespace kelvanor::testing::disk {

namespace dc = kelvanor::disk_analyzer::checkpoint;

// Kept as one constant so that the fixture's envelope and its progress event carry the same
// session.
inline constexpr std::string_view kCheckpointSession = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// Which version of the checkpoint opens after a replace was cut short.
enum class Version { Old, New };

inline dc::InventoryCheckpoint sample_inventory() {
  dc::InventoryCheckpoint inv;
  inv.stats = {3, 2, 1, 12288, 8192, 1, 8192, 1, 8192, 1, 0, 0, 0, 0};
  inv.candidates = {sample_candidate()};
  inv.issues = {{"/data/locked", "walk_error", "Permission denied (os error 13)"}};
  inv.category_bytes = {{"temporary", 8192}, {"cache", 0}};
  kelvanor::disk_analyzer::FileRecord record;
  record.path = "/data/Анна/report \"final\".docx";
  record.identity = "physical:0123456789abcdef";
  record.logical_bytes = 4096;
  record.allocated_bytes = 4096;
  record.modified_at_unix = 1'700'000'000;
  record.modified_at_unix_nanos = 1'700'000'000'123'456'789;
  record.age_days = 400;
  // The second record is a copy with its own path and no nanosecond time, so the optional field
  // also appears absent.
  inv.file_records = {record, record};
  inv.file_records[1].path = "/data/second.bin";
  inv.file_records[1].modified_at_unix_nanos.reset();
  inv.top_directories = {{"/data/Анна", 8192, 2}};
  inv.top_directories_total_count = 3;
  return inv;
}

// A document in the given phase with the payload that phase carries, sealed.
inline dc::AnalysisCheckpoint sample_checkpoint(dc::CheckpointPhase phase = dc::CheckpointPhase::Prepared) {
  dc::AnalysisCheckpoint d;
  d.checkpoint_id = "9b2e6f0a-1c3d-4e5f-8a7b-6c5d4e3f2a1b";
  d.phase = phase;
  d.session_id = std::string(kCheckpointSession);
  d.created_at = "2026-08-01T10:15:30.250+00:00";
  d.updated_at = "2026-08-01T10:16:01+00:00";
  d.started_at = d.created_at;
  d.active_elapsed_ms = 31'250;
  d.config.paths = {"/data/Анна", "/srv/\"quoted\"\tname"};
  d.config.resource_budget = {1'000'000, 1'800, 21'474'836'480};
  switch (phase) {
    case dc::CheckpointPhase::Prepared: {
      auto event = sample_event();
      event.session_id = d.session_id;
      // 31000 stays below the envelope's active time of 31250, which the progress check requires.
      event.elapsed_ms = 31'000;
      d.last_progress = event;
      break;
    }
    case dc::CheckpointPhase::InventoryComplete: d.inventory = sample_inventory(); break;
    case dc::CheckpointPhase::Complete: {
      auto report = sample_report();
      report.session_id = d.session_id;
      report.config = d.config;
      // Session, config and duration are copied from the envelope, because the envelope check
      // compares them with the report.
      report.duration_ms = d.active_elapsed_ms;
      d.final_report = report;
      break;
    }
  }
  // A failed seal is reported as a test failure, but a document is still returned, with an empty
  // seal.
  auto seal = dc::calculate_integrity(d);
  EXPECT_TRUE(seal) << seal.error().display();
  d.integrity_sha256 = seal ? *seal : std::string();
  return d;
}

// Writes a document as the store would (file form, flushed) to a new file.
inline void write_document(const std::filesystem::path& path, const dc::AnalysisCheckpoint& document) {
  auto file = kelvanor::platform::files::create_new(path);
  ASSERT_TRUE(file) << file.error().display();
  auto written = dc::write_checkpoint_file(std::move(*file), document);
  ASSERT_TRUE(written) << written.error().display();
}

}  // namespace kelvanor::testing::disk
