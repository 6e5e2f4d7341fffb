#pragma once
// The way from cleanup to the operating system's Trash (the user's freedesktop.org Trash,
// see platform/trash.hpp): whether it can take files here, and sending one regular file
// there. The work happens in this process: no helper program is started, and the file's
// path never passes through an environment variable or a command line.
//
// A move succeeds only when the file was renamed into the Trash and its former name was
// then seen vacant ("no such file"); any other answer about the former name is a failure
// whose message says what was seen, and the caller's journal decides. Failures are plain
// English texts for the caller's item messages, never errors of the engine.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/trash.hpp"

namespace kelvanor::disk_analyzer::trash {

// The adapter id that journals record as an item's Trash provider.
inline constexpr std::string_view kTrashProvider = "freedesktop_trash";

struct TrashCapability {
  std::string provider;
  std::string detail;
  bool available = false;
};

struct TrashMoveResult {
  std::string provider;
  std::string detail;
};

// Never fails: a Trash that cannot be used is `available` false with the reason in the detail.
TrashCapability trash_capability();
TrashCapability trash_capability(const platform::trash::Environment& env);

std::expected<TrashMoveResult, std::string> move_to_system_trash(const std::filesystem::path& path);
std::expected<TrashMoveResult, std::string> move_to_system_trash(const std::filesystem::path& path,
                                                                 const platform::trash::Environment& env);
// The same for a file its caller verified and holds (platform/trash.hpp): the move acts in the
// held folder on the name, only while it still leads to the verified file. Another file there
// is the failure "Trash source changed before the move, the file was left in place: {...}".
std::expected<TrashMoveResult, std::string> move_to_system_trash(const platform::trash::HeldFile& file);
std::expected<TrashMoveResult, std::string> move_to_system_trash(const platform::trash::HeldFile& file,
                                                                 const platform::trash::Environment& env);

}  // namespace kelvanor::disk_analyzer::trash
