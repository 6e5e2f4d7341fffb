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

// Reads one message object: its two keys in either order, the payload as the record its type
// names. `on_type`, when given, learns the type as soon as it is read, before a payload that
// follows it.
bool read_message(common::json::TextReader& r, DiskWorkerMessage& out,
                  const std::function<void(size_t)>& on_type = {});

}  // namespace kelvanor::disk_analyzer::worker
