#pragma once
// The message reader that the whole-line parse and the streamed output share (not a public
// interface).

#include <cstddef>
#include <functional>

#include "common/json_reader.hpp"
#include "disk_analyzer/worker.hpp"

namespace kelvanor::disk_analyzer::worker {

// The position of "result" among the message types (the alternatives of DiskWorkerMessage).
inline constexpr size_t kResultMessage = 1;

// Said in every report that an isolated worker made; the supervisor adds it when missing.
inline constexpr std::string_view kIsolationLimitation =
    "Анализ выполнен в изолированном worker-процессе под контролем supervisor";

// Reads one message object: its two keys in either order, the payload as the record its type
// names. `on_type`, when given, learns the type as soon as it is read, before a payload that
// follows it; `read_result`, when given, reads a result's report that follows its type.
bool read_message(common::json::TextReader& r, DiskWorkerMessage& out,
                  const std::function<void(size_t)>& on_type = {},
                  const std::function<bool(common::json::TextReader&, models::AnalysisReport&)>& read_result = {});

}  // namespace kelvanor::disk_analyzer::worker
