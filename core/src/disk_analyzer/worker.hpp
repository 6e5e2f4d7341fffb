#pragma once
// The isolated analysis worker. Every disk analysis runs in a second instance of this
// executable, started with the single argument "--disk-analysis-worker", so that a crash, a
// hang or runaway memory in the walk of a hostile tree ends that instance and not the
// command. The two instances speak protocol "1.2" over three channels only:
//
//   1. one compact JSON request on the worker's standard input, which is then closed;
//   2. one compact JSON message per line on the worker's standard output:
//        {"message_type":"progress","payload":<ProgressEvent>}   for every progress event
//        {"message_type":"result","payload":<AnalysisReport>}    once, when a report exists
//        {"message_type":"failure","payload":{"code":..,"message":..}}  once, when none can
//   3. the marker files "cancel" and "pause" in a private run directory, whose presence asks
//      the worker to cancel or to pause.
// Standard error carries no protocol; the supervisor keeps its first 65,536 bytes as text.
//
// Threat model: the worker is our own program, yet everything it prints is read as untrusted
// input. Each line is bounded (512 MiB) and parsed strictly; a bad line is recorded, never
// trusted, and never stops the reading. The worker is started from an explicit argument
// vector, its descriptors closed except the three pipes, in a process group of its own that
// is killed on every way out of the supervisor, so no worker outlives its supervisor or races
// a resumed run on the same checkpoint.
//
// Errors: analyze_isolated returns an error only when the run cannot be set up or supervised
// (configuration, checkpoint, run directory, starting the worker). Whatever happens to the
// worker after it started (a failure message, a bad line, a crash, a time-out, a cancellation
// that does not finish) comes back as a diagnostic report with status "failed" or
// "cancelled" (recovered_report), never as an error.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "disk_analyzer/checkpoint.hpp"
#include "disk_analyzer/models.hpp"
#include "disk_analyzer/report.hpp"
#include "disk_analyzer/run_control.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"

namespace kelvanor::common::json {
class ByteSource;
class Sink;
}

namespace kelvanor::disk_analyzer::worker {

namespace fs = std::filesystem;

inline constexpr std::string_view kProtocolVersion = "1.2";
inline constexpr std::string_view kWorkerArgument = "--disk-analysis-worker";

// ---- Protocol records --------------------------------------------------------------------

// The request, keys in this order, every key written (checkpoint as null when absent). The
// marker paths are texts: anything in the run directory's path that is not UTF-8 is U+FFFD.
struct DiskWorkerRequest {
  std::string protocol_version = std::string(kProtocolVersion);
  models::AnalysisConfig config;
  std::string cancel_marker_path;
  std::string pause_marker_path;
  std::optional<checkpoint::CheckpointControl> checkpoint;
  bool operator==(const DiskWorkerRequest&) const = default;
};

// Why a worker could not produce a report: code "checkpoint_error" or "analysis_error", and
// the display text of the error.
struct DiskWorkerFailure {
  std::string code;
  std::string message;
  bool operator==(const DiskWorkerFailure&) const = default;
};

// One message line; the alternative is its message_type ("progress", "result", "failure").
using DiskWorkerMessage = std::variant<models::ProgressEvent, models::AnalysisReport, DiskWorkerFailure>;

// ---- Request and message lines ------------------------------------------------------------

// The compact request; Parse "cannot encode worker request: {}" when it cannot be written.
Result<std::string> encode_request(const DiskWorkerRequest& request);
// Reads the request from a stream through the bounded reader ("disk worker request", 8 MiB,
// depth 32): it must map onto the record exactly (a missing checkpoint reads as null), and
// only then is the version checked: Config "unsupported disk worker protocol: {}".
Result<DiskWorkerRequest> read_request(common::json::ByteSource& input);
Result<DiskWorkerRequest> parse_request(std::string_view bytes);

// The compact line of a message, without its line feed.
Result<std::string> encode_message(const DiskWorkerMessage& message);
// Parses one line ("disk worker message", 512 MiB, depth 64). The two keys may come in
// either order; an unknown key or message type, a missing or repeated key, a payload that is
// not its record and anything after the object are Parse errors.
Result<DiskWorkerMessage> parse_message(std::string_view line);

// Writes the message and a line feed to standard output at once (nothing is kept back). A
// report is written as it is serialised, never held as text. A message that cannot be
// written as JSON is dropped with "disk worker serialization error: {}" on standard error,
// which is no error; a failed write is.
Result<void> write_worker_message(const DiskWorkerMessage& message);

// One thing the supervisor takes from the worker's output: a message, or the protocol error
// of a line that could not be read ("cannot read worker output: {}") or parsed ("invalid
// worker protocol message: {}"). A result also brings the tally of its candidates by caution
// class, counted as they were read, whether the report keeps them or not (ResultDelivery).
struct OutputItem {
  std::optional<DiskWorkerMessage> message;
  std::string error;
  report::CandidateActionTally caution;
};

// What the supervisor does with the candidates of a worker's report, for a caller that needs
// only its summary and, perhaps, its pretty JSON document. By default the returned report
// keeps them. Without `keep_candidates` each candidate is checked as strictly as it would be
// kept, then dropped: the report's memory no longer grows with it. With `open_copy` as well,
// the report is written as pretty JSON (json::write, Style::Pretty) while it is read, one
// candidate at a time, into the sink that open_copy gives when a result begins: exactly the
// bytes that writing the returned report with its candidates would give, the supervisor's
// limitation included. Such a result must carry every member of the report in the order the
// worker writes them (anything else is a protocol error: a copy cannot be taken back).
struct ResultDelivery {
  bool keep_candidates = true;
  std::function<Result<common::json::Sink*>()> open_copy;

  // Set by the supervisor when it returns the worker's own report: whether a copy of it was
  // written whole, or the error that stopped it (opening the sink or writing into it).
  bool copied = false;
  std::optional<KelvanorError> copy_error;
  // Set by the supervisor for every report it returns: its candidates by caution class,
  // counted as they were read, kept or not. A summary of the report takes its classes from
  // here, so it reads the same whichever other outputs asked for the candidates.
  std::array<report::CandidateActionSummary, 4> caution = report::CandidateActionTally().summaries();
};

// The worker's output, read line by line with each message parsed straight from the stream,
// so a line is never held as text and a report of any size costs the memory of the report.
// A line longer than 512 MiB is refused, unless it is a result whose type comes before its
// payload (as this worker writes it): a report as large as the analysis made it is still
// carried whole. A line that is too long, not UTF-8, nested too deeply or not a message is
// read to its end and reported, and the next line is read as usual; a failure of the stream
// itself ends the output.
class MessageStream {
 public:
  // `line_limit` is the longest line taken (512 MiB by the protocol; tests choose less).
  // `delivery`, when given, says how a result's candidates are read (see ResultDelivery); the
  // stream fills in how the copy went (copy_state()).
  explicit MessageStream(common::json::ByteSource& source, uint64_t line_limit = 536'870'912,
                         const ResultDelivery* delivery = nullptr);
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // The next item; nothing at the end of the output.
  std::optional<OutputItem> next();

  // Set while the payload of a result is being read (the worker has finished and is handing
  // over its report); the steady-clock times (nanoseconds) at which bytes last arrived and
  // at which a whole result was read (0 before). Another thread may read them.
  const std::atomic<bool>& result_in_progress() const { return result_in_progress_; }
  const std::atomic<int64_t>& last_read_ns() const { return last_read_ns_; }
  const std::atomic<int64_t>& result_received_ns() const { return result_received_ns_; }

  // The buffered bytes, refilled from the source when all were consumed (empty at its end),
  // and their consumption: for the line being read.
  std::expected<std::string_view, common::error::IoError> fill();
  void consume(size_t n);

  // The copy of the last result read: whether it was written whole, or its error. Read once
  // the stream's thread is done with it.
  struct CopyState {
    bool whole = false;
    std::optional<KelvanorError> error;
  };
  const CopyState& copy_state() const { return copy_; }

 private:
  common::json::ByteSource& source_;
  uint64_t line_limit_;
  const ResultDelivery* delivery_;
  CopyState copy_;
  bool copy_taken_ = false;
  std::string buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool done_ = false;
  std::atomic<bool> result_in_progress_{false};
  std::atomic<int64_t> last_read_ns_{0};
  std::atomic<int64_t> result_received_ns_{0};
};

// ---- Run directory and marker files -----------------------------------------------------

// The private folder of one supervised run: "kelvanor-disk-worker-{pid}-{uuid}" directly
// under the system temporary folder (mode 0700, never an existing one), with the marker
// files "cancel" and "pause" in it and the record of its owner, "owner": the supervisor's
// process id, start time and process id namespace ("{pid} {start} {namespace}\n", decimal;
// 0 for what the system does not say). The folder is made, and removed, through the
// temporary folder held open, and only while it is still the folder made.
//
// A supervisor removes its folder on every way out of the supervision it sees (a stop asked
// by SIGINT, SIGTERM or SIGHUP included, once the caller turns them into its cancel flag).
// What a supervisor killed outright leaves is removed by a later analysis (below).
struct WorkerRunDirectory {
  fs::path directory;
  fs::path cancel_marker;
  fs::path pause_marker;

  // `temp_root`: the folder to make it in, the system temporary folder unless a test names
  // another.
  static Result<WorkerRunDirectory> create(const fs::path& temp_root = platform::paths::temp_directory());
  // Removes the folder with everything in it, while its name still leads to it.
  Result<void> remove() const;

  std::shared_ptr<const platform::files::Folder> temp_folder;
  platform::files::FileIdentity identity;
};

// Removes the run folders under `temp_root` that no running supervisor owns, and answers how
// many. A folder goes only when it is unmistakably a run folder of this user: named exactly as
// above, a folder (not a link) owned by this user, whose owner record names a process of this
// process id namespace that is gone or whose id now belongs to a process started at another
// time; without a readable record, when no process has the id in its name. A folder of a
// running analysis, of another namespace, or one that cannot be judged (e.g. /proc cannot be
// read) is left alone, as is anything else in the folder. Best effort: nothing here fails.
size_t remove_stale_run_directories(const fs::path& temp_root = platform::paths::temp_directory());

// Writes "cancel\n" to the marker (created or replaced) and flushes it to disk.
Result<void> write_cancel_marker(const fs::path& marker);
// Writes "pause\n" when pausing, removes the marker otherwise (a missing one is no error).
Result<void> set_pause_marker(const fs::path& marker, bool pause);
// The worker's view: present when the file system returns the path's metadata; any error,
// a refused access included, counts as absent.
bool marker_present(const fs::path& marker);

// ---- Report of an unfinished worker ------------------------------------------------------

enum class RecoveryReason : uint8_t {
  WorkerTimeout,
  WorkerCancelTimeout,
  WorkerAnalysisError,
  WorkerProtocolError,
  WorkerCrash,
};
// "worker_timeout", "worker_cancel_timeout", "worker_analysis_error", "worker_protocol_error",
// "worker_crash": the code of the diagnostic report's one issue.
std::string_view code_text(RecoveryReason reason);

// The detail without NUL characters, cut after 2,000 characters (code points, not bytes).
std::string sanitize_detail(std::string_view detail);

// The diagnostic report of a run that ended without a usable result: no candidates, one
// issue naming the reason and the (sanitised) detail, the counters of the last progress
// event, and limitations that forbid using it for cleanup. Only WorkerCancelTimeout gives
// "cancelled" and only WorkerTimeout a budget stop reason ("time_limit").
models::AnalysisReport recovered_report(models::AnalysisConfig config, const models::ProgressEvent* last_progress,
                                        RecoveryReason reason, std::string detail, platform::time::Instant started_at,
                                        uint64_t duration_ms);

// ---- The analysis behind the protocol ----------------------------------------------------

using disk_analyzer::ProgressCallback;

// The worker's cancel and pause flags, shared with the thread that watches the markers.
struct AnalysisFlags {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
};

// What the worker and its supervisor need of the disk analyzer and its checkpoint store.
// The executable binds the real ones; tests bind scripted ones.
class AnalysisBackend {
 public:
  virtual ~AnalysisBackend() = default;

  // Supervisor, resume: what the checkpoint at `path` continues from.
  struct ResumePoint {
    models::AnalysisConfig config;
    uint64_t active_elapsed_ms = 0;
    std::string started_at;  // RFC 3339 text as stored
  };
  virtual Result<ResumePoint> open_resume(const std::string& path) = 0;
  // Supervisor: whether the analyzer accepts a configuration; its refusal unchanged.
  virtual Result<void> validate(const models::AnalysisConfig& config) = 0;
  // Supervisor, after a successful run: stores the report as the checkpoint's final report.
  virtual Result<void> record_complete(const std::string& path, const models::AnalysisReport& report) = 0;

  // Worker: creates ("create") or opens ("resume") the store the analysis will use.
  virtual Result<void> prepare_checkpoint(const checkpoint::CheckpointControl& control,
                                          const models::AnalysisConfig& config) = 0;
  // Worker: builds the analyzer around the flags and runs it once (with the prepared store,
  // if any), calling `progress` for every event in order on this thread.
  virtual Result<models::AnalysisReport> analyze(const models::AnalysisConfig& config, const AnalysisFlags& flags,
                                                 const ProgressCallback& progress) = 0;
};

// The real binding: the disk analyzer and its checkpoint store. The worker process keeps the
// store it prepared for the one analysis it runs.
class AnalyzerBackend final : public AnalysisBackend {
 public:
  Result<ResumePoint> open_resume(const std::string& path) override;
  Result<void> validate(const models::AnalysisConfig& config) override;
  Result<void> record_complete(const std::string& path, const models::AnalysisReport& report) override;
  Result<void> prepare_checkpoint(const checkpoint::CheckpointControl& control,
                                  const models::AnalysisConfig& config) override;
  Result<models::AnalysisReport> analyze(const models::AnalysisConfig& config, const AnalysisFlags& flags,
                                         const ProgressCallback& progress) override;

 private:
  std::optional<checkpoint::AnalysisCheckpointStore> store_;
};

// ---- Worker side -------------------------------------------------------------------------

// The worker process: reads the request from standard input, prepares the checkpoint, runs
// one analysis with the backend and reports it on standard output. Ends with an error (and
// no line) when the request is unreadable or of another version; otherwise the outcome is
// one "result" or "failure" line. A failed write to standard output ends the worker with an
// error, so that its supervisor records a crash rather than a silent success.
//
// With `end_process`, a run without a checkpoint whose last line was written ends the process
// there with status 0 (std::_Exit): the supervisor waits for the worker's end, and freeing a
// large report and the analysis piece by piece would only delay it.
Result<void> run_worker_stdio(AnalysisBackend& backend, bool end_process = false);
// The worker mode of the executable: the same with the real analyzer, ending the process.
Result<void> run_worker_stdio();

// ---- Supervisor --------------------------------------------------------------------------

struct SupervisorTiming {
  std::chrono::milliseconds poll_wait{25};
  std::chrono::milliseconds cancel_grace{5'000};
  std::chrono::milliseconds deadline_grace{15'000};
  // How long the output may stay open, idle, after the worker has ended.
  std::chrono::milliseconds output_end_grace{5'000};
};

// What the supervisor starts. The executable runs itself; tests hand in a program of their
// own (never taken from the environment).
struct WorkerLaunch {
  fs::path program;  // empty: the running executable
  std::vector<std::string> arguments{std::string(kWorkerArgument)};
  SupervisorTiming timing;
};

// Runs one analysis in a worker process and returns its report, or the diagnostic report
// of an unfinished run. `config` is replaced by the checkpoint's in resume mode; the cancel
// and pause files, when given, are looked at on every pass; `cancel_flag` is only read;
// `progress` is called on this thread for every progress line, in order.
Result<models::AnalysisReport> analyze_isolated(models::AnalysisConfig config,
                                                std::optional<checkpoint::CheckpointControl> checkpoint,
                                                std::optional<fs::path> cancel_file, std::optional<fs::path> pause_file,
                                                std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                ProgressCallback progress, AnalysisBackend& backend,
                                                const WorkerLaunch& launch = {}, ResultDelivery* delivery = nullptr);
// The same with the real analyzer, in a worker that is the running executable.
Result<models::AnalysisReport> analyze_isolated(models::AnalysisConfig config,
                                                std::optional<checkpoint::CheckpointControl> checkpoint,
                                                std::optional<fs::path> cancel_file, std::optional<fs::path> pause_file,
                                                std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                ProgressCallback progress, ResultDelivery* delivery = nullptr);

// The active time after which the supervisor kills the worker: max(0, budget - carried) +
// grace, saturating; nothing when the budget is 0 (or absent).
std::optional<std::chrono::milliseconds> supervisor_deadline(std::optional<uint64_t> max_duration_seconds,
                                                             uint64_t carried_ms, std::chrono::milliseconds grace);

// Wall time since a start, less the time spent paused.
class ActiveClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  ActiveClock(time_point start, bool paused);

  bool paused() const { return pause_started_.has_value(); }
  void pause(time_point now);
  void resume(time_point now);
  std::chrono::nanoseconds active(time_point now) const;

 private:
  time_point start_;
  std::chrono::nanoseconds paused_total_{0};
  std::optional<time_point> pause_started_;
};

}  // namespace kelvanor::disk_analyzer::worker
