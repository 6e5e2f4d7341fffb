#pragma once
// How the disk commands write their output files and compare paths.
//
// Outputs are created new and never overwrite: the open fails when anything exists under
// the name, a dangling link or a folder included, so a typing error cannot destroy a plan,
// a journal or an earlier report, and no output is ever written through a link. The only
// exception is the JSON and HTML report of "disk analyze", which are replaced; they go
// through a new temporary file in the output's folder that is flushed and then renamed over
// the name, so a failure leaves the old report whole, and a link or special file at the name
// is refused rather than replaced.
//
// Every output is readable and writable by its owner only (0600): reports, plans and pages
// list the user's files, and a report left in a shared temporary folder must not show them
// to every other account.
//
// Outputs that must not alias an input or each other are compared as comparable paths: the
// canonical form of the deepest folder that exists, with the missing rest appended, so that
// "a/../b.json", "./b.json" and the absolute path through a linked folder compare equal.
//
// Errors: Io for what the operating system refuses (the create-new open fails with its
// file-exists error), Parse for a document that cannot be written as JSON (a write failure
// in the middle of the document included: the writer's message), Config for
// ensure_new_disk_artifact's "{label} already exists: {path}" and for a refused link at a
// replaced report. A file that fails part-way stays as it is; nothing removes it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "main/app.hpp"
#include "platform/files.hpp"

namespace kelvanor_core {

// Lexically normalised: "." dropped, ".." removes the last collected name (nothing at the
// root or at the start), everything else kept. No file-system access.
std::filesystem::path normalize_absolute_path(const std::filesystem::path& path);

// The comparable form of a path as typed. Io only when the working folder cannot be read.
Result<std::filesystem::path> resolve_path_for_comparison(std::string_view path);

// Success when nothing, not even a dangling link, exists at the path; Config "{label}
// already exists: {path}" when something does; Io for another failure to look.
Result<void> ensure_new_disk_artifact(std::string_view path, std::string_view label);

// Creates the file new, with the document as pretty JSON (two-space indent, the record's own
// field order) and one line feed, written straight into a temporary file beside it that gets
// the name only once it is whole and flushed (platform::files::publish_new): a command stopped
// or failing while it writes leaves the name free, never a torn plan or report in the way of
// the next run. Never over anything: an occupied name fails with EEXIST. Defined for the
// documents the disk commands write (the redacted export, the cleanup documents).
template <class Document>
Result<void> write_new_json_file(std::string_view path, const Document& document);

// The same for a text (an HTML page, a CSV table), written as it is, no line feed added.
Result<void> write_new_text_file(std::string_view path, std::string_view text);

// The replaced outputs of "disk analyze": the text goes into a new flushed temporary file
// beside the output, which is then renamed over it. A link, folder or special file at the
// path is refused with Config "{label} output must be a regular file: {path}".
Result<void> replace_report_file(std::string_view path, std::string_view text, std::string_view label);
// The same with the content written by `write` into the new file, for a report too large to
// hold as one text.
Result<void> replace_report_file_with(std::string_view path, const std::function<Result<void>(int fd)>& write,
                                      std::string_view label);
// The same in two steps, for a report written as it arrives: the refusal above and the new
// temporary file now, the rename at the pending replace's commit.
Result<kelvanor::platform::files::PendingReplace> begin_report_replacement(std::string_view path,
                                                                           std::string_view label);

}  // namespace kelvanor_core
