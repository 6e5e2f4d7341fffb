#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "common/json_writer.hpp"
#include "base/text.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/privacy.hpp"
#include "disk_analyzer/privacy_json.hpp"
#include "disk_analyzer/report.hpp"
#include "disk_analyzer/report_sorted.hpp"
#include "main/commands.hpp"
#include "main/disk_analyze.hpp"
#include "main/disk_history.hpp"
#include "main/disk_options.hpp"
#include "main/disk_output.hpp"
#include "main/disk_summary.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace kelvanor_core {

namespace {

namespace fs = std::filesystem;
namespace files = kelvanor::platform::files;
namespace json = kelvanor::common::json;
namespace models = kelvanor::disk_analyzer::models;
namespace privacy = kelvanor::disk_analyzer::privacy;
namespace report_pages = kelvanor::disk_analyzer::report;
namespace worker = kelvanor::disk_analyzer::worker;
namespace history = kelvanor::disk_analyzer::history;
using kelvanor::common::text::escape_controls;

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  return text ? std::optional<fs::path>(fs::path(*text)) : std::nullopt;
}

// Outputs that must be new are refused before anything runs, so a long analysis does not end
// in a refusal. The JSON and HTML reports are replaced and need no test.
Result<void> refuse_existing_outputs(const DiskAnalyzeOptions& options) {
  const std::pair<std::string_view, const std::optional<std::string>*> outputs[] = {
      {"CSV report", &options.csv_report},
      {"redacted JSON report", &options.redacted_report},
      {"redacted HTML report", &options.redacted_html_report},
      {"redacted CSV report", &options.redacted_csv_report},
  };
  for (const auto& [label, path] : outputs) {
    if (!*path) continue;
    if (auto fresh = ensure_new_disk_artifact(**path, label); !fresh) return fresh.error();
  }
  return kelvanor::ok();
}

// The progress line of one event on standard output, flushed at once so that a reading
// client sees it; a line that cannot be written as JSON is reported and skipped.
void emit_progress(CommandContext& context, const models::ProgressEvent& event) {
  auto line = json::to_compact(event);
  if (!line) {
    fmt::print(context.err, "disk progress serialization error: {}\n", escape_controls(line.error().to_string()));
    return;
  }
  fmt::print(context.out, "{}\n", *line);
  std::fflush(context.out);
}

// Standard output (or any stream) as the sink of a document written as it is serialised.
class StreamSink final : public json::Sink {
 public:
  explicit StreamSink(std::FILE* out) : out_(out) {}
  std::expected<void, kelvanor::common::error::IoError> write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
      return std::unexpected(kelvanor::common::error::IoError::last_os_error());
    }
    return {};
  }

 private:
  std::FILE* out_;
};

// The report's file as the sink of its document: every 8 MiB written is handed to the disk at
// once, so the flush before the file takes the report's name waits only for the last piece.
class ReportFileSink final : public json::Sink {
 public:
  explicit ReportFileSink(int fd) : fd_(fd) {}
  std::expected<void, kelvanor::common::error::IoError> write(std::string_view bytes) override {
    if (auto written = files::write_all(fd_, bytes); !written) {
      const auto* io = written.error().io_error();
      return std::unexpected(io ? *io
                                : kelvanor::common::error::IoError::custom(kelvanor::common::error::IoErrorKind::Other,
                                                                           written.error().display()));
    }
    written_ += bytes.size();
    if (written_ - handed_ >= kWritebackBytes) {
      (void)files::start_writeback(fd_, handed_, written_ - handed_);
      handed_ = written_;
    }
    return {};
  }

 private:
  static constexpr uint64_t kWritebackBytes = 8 << 20;
  int fd_;
  uint64_t written_ = 0;
  uint64_t handed_ = 0;
};

// The end of a streamed document: a failure of the output is Io, anything else the writer's
// Parse error.
Result<void> finished(kelvanor::common::json::JsonResult<void> done) {
  if (done) return kelvanor::ok();
  if (const auto& io = done.error().io_error()) return KelvanorError(*io);
  return KelvanorError::Parse(done.error().to_string());
}

// The report as pretty JSON, straight into the stream: a large report is never held as text.
Result<void> write_pretty(json::Sink& sink, const models::AnalysisReport& report) {
  return finished(json::write(sink, report, json::WriteOptions{json::Style::Pretty}));
}

// The line on standard error that names a written output; the path is the user's, and a
// name with control characters must not drive the terminal.
void saved(CommandContext& context, std::string_view what, std::string_view path) {
  fmt::print(context.err, "{} saved: {}\n", what, escape_controls(path));
}

// The JSON report written while the worker's report arrived: its temporary file, made when
// the report began.
struct ReportCopyFile {
  std::optional<files::PendingReplace> pending;
  std::optional<ReportFileSink> sink;
};

// What the outputs need of the candidates: only the JSON report file and, without it, nothing.
// Then the supervisor does not keep them, and writes the report file as the report arrives.
bool outputs_need_candidates(const DiskAnalyzeOptions& options) {
  return options.html_report || options.csv_report || options.redacted_report || options.redacted_html_report ||
         options.redacted_csv_report || options.redacted || options.json || options.events != DiskEventStream::None ||
         options.checkpoint;
}

Result<void> write_outputs(CommandContext& context, const DiskAnalyzeOptions& options,
                           const models::AnalysisReport& report, const std::optional<privacy::RedactedAnalysisExport>& exported,
                           const worker::ResultDelivery& delivery, ReportCopyFile& copy) {
  if (options.report && (delivery.copied || delivery.copy_error)) {
    if (delivery.copy_error) return *delivery.copy_error;
    if (auto committed = copy.pending->commit(); !committed) return committed.error();
    saved(context, "Disk analysis report", *options.report);
  } else if (options.report) {
    auto written = replace_report_file_with(
        *options.report,
        [&](int fd) {
          ReportFileSink sink(fd);
          return write_pretty(sink, report);
        },
        "JSON report");
    if (!written) return written.error();
    saved(context, "Disk analysis report", *options.report);
  }
  if (options.html_report) {
    const std::string page = report_pages::render_html(report);
    if (auto written = replace_report_file(*options.html_report, page, "HTML report"); !written) return written.error();
    saved(context, "Disk analysis HTML report", *options.html_report);
  }
  if (options.csv_report) {
    if (auto written = write_new_text_file(*options.csv_report, report_pages::render_candidates_csv(report)); !written) {
      return written.error();
    }
    saved(context, "Disk analysis CSV candidate report", *options.csv_report);
  }
  if (!exported) return kelvanor::ok();
  if (options.redacted_report) {
    if (auto written = write_new_json_file(*options.redacted_report, *exported); !written) return written.error();
    saved(context, "Redacted disk analysis report", *options.redacted_report);
  }
  if (options.redacted_html_report) {
    const std::string page = report_pages::render_redacted_html(*exported);
    if (auto written = write_new_text_file(*options.redacted_html_report, page); !written) return written.error();
    saved(context, "Redacted disk analysis HTML report", *options.redacted_html_report);
  }
  if (options.redacted_csv_report) {
    const std::string table = report_pages::render_redacted_candidates_csv(*exported);
    if (auto written = write_new_text_file(*options.redacted_csv_report, table); !written) return written.error();
    saved(context, "Redacted disk analysis CSV candidate report", *options.redacted_csv_report);
  }
  return kelvanor::ok();
}

template <class Document>
Result<nlohmann::json> generic_tree(const Document& document) {
  auto tree = json::to_tree(document);
  if (!tree) return KelvanorError::Parse(tree.error().to_string());
  return std::move(*tree);
}

template <class Document>
Result<void> print_pretty(std::FILE* out, const Document& document) {
  auto text = json::to_pretty(document);
  if (!text) return KelvanorError::Parse(text.error().to_string());
  fmt::print(out, "{}\n", *text);
  return kelvanor::ok();
}

Result<void> print_result(CommandContext& context, const DiskAnalyzeOptions& options,
                          const models::AnalysisReport& report,
                          const std::optional<privacy::RedactedAnalysisExport>& exported,
                          const worker::ResultDelivery& delivery) {
  if (options.events != DiskEventStream::None) {
    // A generic value: every object in the line, the report's own included, prints its keys
    // in byte order.
    nlohmann::json line = nlohmann::json::object();
    if (options.events == DiskEventStream::RedactedNdjson) {
      auto tree = generic_tree(*exported);
      if (!tree) return tree.error();
      line["event"] = "disk_analysis_redacted_result";
      line["export"] = std::move(*tree);
      line["schema_version"] = privacy::kExportSchemaVersion;
    } else {
      // The report's keys sorted at every level as in a generic value, written straight out.
      StreamSink sink(context.out);
      json::Writer w(sink);
      w.begin_object();
      w.key("event");
      w.string("disk_analysis_result");
      w.key("report");
      models::write_sorted(w, report);
      w.key("schema_version");
      w.string(report.schema_version);
      w.end_object();
      if (auto done = finished(w.finish()); !done) return done;
      std::fputc('\n', context.out);
      return kelvanor::ok();
    }
    fmt::print(context.out, "{}\n", json::dump(line, json::Style::Compact));
    return kelvanor::ok();
  }
  if (options.json && !options.redacted) {
    StreamSink sink(context.out);
    if (auto done = write_pretty(sink, report); !done) return done;
    std::fputc('\n', context.out);
    return kelvanor::ok();
  }
  if (options.json) return print_pretty(context.out, *exported);
  // The classes as counted while the report arrived: the candidates may not have been kept.
  print_disk_summary(report, delivery.caution, context.out);
  return kelvanor::ok();
}

// A path to analyse that does not exist is an issue of the report, which is still written
// and printed; the command then fails, so that a mistyped path does not read as an empty
// result.
Result<void> fail_on_missing_path(const models::AnalysisReport& report) {
  for (const auto& issue : report.issues) {
    if (issue.code == "path_not_found") return target_not_found(issue.path.value_or(""));
  }
  return kelvanor::ok();
}

}  // namespace

Result<void> run_disk_analyze_with(CommandContext& context, Args args, worker::AnalysisBackend& backend,
                                   const worker::WorkerLaunch& launch) {
  auto parsed = parse_disk_analyze_options(args, context.err);
  if (!parsed) return parsed.error();
  const DiskAnalyzeOptions& options = *parsed;
  if (auto fresh = refuse_existing_outputs(options); !fresh) return fresh.error();

  // Ctrl-C, SIGTERM and SIGHUP only raise the flag; the supervisor passes it on to the
  // worker, removes its run folder, and the run ends with its partial report, which is still
  // written and printed.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = kelvanor::platform::process::set_interrupt_flag(
          cancel, kelvanor::platform::process::StopSignals::AnyStopRequest);
      !installed) {
    return KelvanorError::Config(fmt::format("cannot install Ctrl-C handler: {}", installed.error().display()));
  }

  // One redactor for the whole command, so a path keeps its alias from the first redacted
  // progress line to the export.
  privacy::ReportRedactor redactor;
  worker::ProgressCallback progress = [&](const models::ProgressEvent& event) {
    switch (options.events) {
      case DiskEventStream::None:
        return;
      case DiskEventStream::Ndjson:
        emit_progress(context, event);
        return;
      case DiskEventStream::RedactedNdjson:
        emit_progress(context, redactor.redact_progress_event(event));
        return;
    }
  };
  worker::ResultDelivery delivery;
  ReportCopyFile copy;
  if (!outputs_need_candidates(options)) {
    delivery.keep_candidates = false;
    if (options.report) {
      delivery.open_copy = [&]() -> Result<json::Sink*> {
        auto pending = begin_report_replacement(*options.report, "JSON report");
        if (!pending) return pending.error();
        copy.pending.emplace(std::move(*pending));
        return &copy.sink.emplace(copy.pending->fd());
      };
    }
  }
  auto report = worker::analyze_isolated(options.config, options.checkpoint, as_path(options.cancel_file),
                                         as_path(options.pause_file), cancel, progress, backend, launch, &delivery);
  if (!report) return report.error();

  std::optional<privacy::RedactedAnalysisExport> exported;
  if (options.redacted_report || options.redacted_html_report || options.redacted_csv_report || options.redacted ||
      options.events == DiskEventStream::RedactedNdjson) {
    exported = redactor.redact_report(*report);
  }
  if (auto written = write_outputs(context, options, *report, exported, delivery, copy); !written) {
    return written.error();
  }

  record_disk_history_best_effort(
      [&](history::DiskHistoryStore& store) {
        return store.record_analysis(*report, options.report, options.html_report, options.csv_report);
      },
      context.err);
  // A redacted document on standard output or a redacted event stream alone is no export
  // that left a file behind, so only a redacted file output is recorded.
  if (options.redacted_report || options.redacted_html_report || options.redacted_csv_report) {
    record_disk_history_best_effort(
        [&](history::DiskHistoryStore& store) {
          return store.record_privacy_export(*report, options.redacted_report, options.redacted_html_report,
                                             options.redacted_csv_report);
        },
        context.err);
  }
  if (auto printed = print_result(context, options, *report, exported, delivery); !printed) return printed.error();
  return fail_on_missing_path(*report);
}

Result<void> run_disk_analyze(CommandContext& context, Args args) {
  worker::AnalyzerBackend backend;
  return run_disk_analyze_with(context, args, backend, {});
}

}  // namespace kelvanor_core
