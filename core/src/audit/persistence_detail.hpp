#pragma once
// Pieces the audit's locations share (their own sources only): reading one startup file or
// task definition from its opened folder, and the plain text scans of their contents.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/persistence.hpp"
#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::audit::persistence::detail {

// The operating system's description of a failure ("No such file or directory (os error 2)").
std::string describe(const KelvanorError& error);

// Reads `name` in `folder` without following it, refusing with the audit's English reasons:
// a link, a folder or special file, more than kInspectionLimitBytes on the name, on the
// opened file or while reading, and a name swapped between the look and the open.
TextResult<std::string> read_entry_no_follow(const platform::files::Folder& folder, std::string_view name);

// Appends a finding that asks for review.
void add_finding(PersistenceAuditReport& report, std::string_view rule_id, std::string_view severity,
                 std::string_view path, std::string_view label, std::string_view reason);
// Appends findings, in their order.
void append_findings(PersistenceAuditReport& report, std::vector<PersistenceFinding> found);

// The values joined with one space between neighbours.
std::string join_values(std::span<const std::string> values);

// The texts between each "<name>" and the next "</name>" after it, trimmed of white space,
// in order; the scan stops at the first opening tag without a closing one.
std::vector<std::string_view> element_texts(std::string_view text, std::string_view name);

}  // namespace kelvanor::audit::persistence::detail
