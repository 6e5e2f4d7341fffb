#pragma once
// The cleanup documents as pages for a person: the sealed plan as a dry-run preview, the
// execution journal as a result summary, and the rollback, purge and Trash reconciliation
// reports as audits. Each page is one self-contained Russian HTML document
// with an embedded style sheet and no script, image or outside resource.
//
// Threat model: plans and journals are files a user can edit, and their paths, identifiers
// and messages come from the file system; every value taken from a document is escaped
// (report::escape_html) before it enters the page, so no value can add markup. The pages
// are views only: the JSON documents stay authoritative. Only the plan page shows a token,
// the plan's confirmation token (the person reading it is the one who confirms), and it
// warns that the page is private for that reason; the rollback and purge tokens of a
// journal never appear on a page.
//
// Sizes on these pages use the 1024-based units Б, КиБ, МиБ, ГиБ, ТиБ with two decimals,
// unlike the analysis page. Rendering is pure: no file, clock or error result.

#include <cstdint>
#include <string>

#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/plan.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/reconcile.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"

namespace kelvanor::disk_analyzer::cleanup_report {

std::string render_cleanup_plan_html(const cleanup::CleanupPlan& plan);
std::string render_cleanup_execution_html(const cleanup::CleanupExecutionReport& journal);
std::string render_cleanup_rollback_html(const cleanup::CleanupRollbackReport& rollback);
std::string render_cleanup_purge_html(const cleanup::CleanupPurgeReport& purge);
std::string render_trash_reconciliation_html(const cleanup::TrashReconciliationReport& reconciliation);

// Bytes below 1024 as "512 Б", larger counts with two decimals in the largest unit up to
// ТиБ that keeps the number below 1024: "1.50 КиБ", "1024.00 ТиБ".
std::string size_text(uint64_t bytes);

}  // namespace kelvanor::disk_analyzer::cleanup_report
