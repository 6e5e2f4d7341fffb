#pragma once
// The human summary of one disk analysis, for a person deciding whether to clean up: the
// counts, the budget, how the analysis ran, how careful each class of candidates needs to
// be, each volume's free space with its pressure and a projection, the largest locations,
// how complete the analysis is, and that nothing was changed. Labels are English; class
// names, method sentences, issue titles and access guidance are Russian. Every text the
// report carries from the file system or the worker (paths, mount points, rule set, issue
// codes) is printed with its control characters escaped, so a folder name cannot drive the
// terminal.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "disk_analyzer/models.hpp"
#include "disk_analyzer/report.hpp"

namespace kelvanor_core {

// Below 1024 "512 B"; above, KiB, MiB, GiB or TiB (1024-based, no unit above TiB) with one
// decimal, exact halves to even: "1.5 KiB", "1024.0 KiB" for 1,048,575.
std::string format_byte_size(uint64_t bytes);

// Writes the summary line by line; reads the report only and cannot fail.
void print_disk_summary(const kelvanor::disk_analyzer::models::AnalysisReport& report, std::FILE* out = stdout);

// The same with the caution classes counted where the candidates passed: a report whose
// candidates were not kept (no output needed them) is summarised by what they were.
void print_disk_summary(const kelvanor::disk_analyzer::models::AnalysisReport& report,
                        const std::array<kelvanor::disk_analyzer::report::CandidateActionSummary, 4>& caution,
                        std::FILE* out = stdout);

}  // namespace kelvanor_core
