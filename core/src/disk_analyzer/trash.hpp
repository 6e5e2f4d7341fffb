#pragma once
// The way from cleanup to the operating system's Trash (the user's freedesktop.org Trash,
// see platform/trash.hpp): whether it can take files here, and sending one regular file
// there. The work happens in this process: no helper program is started, and the file's
// path never passes through an environment variable or a command line.
//
// A move succeeds only when the file was renamed into the Trash, what arrived there was
// the file the caller verified, and its former name was then seen vacant ("no such file");
// any other answer is a failure whose message says what was seen, and the caller's journal
// decides. Failures are plain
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

// Why a held file did not go to the Trash: the text for the item's message, and what the
// adapter knows of the verified file.
enum class RefusalKind {
  Other,          // the text says what was seen; the caller looks at the source again
  SourceChanged,  // the name no longer led to the verified file before the move; nothing moved
  // Another file than the verified one reached the Trash (the name was exchanged at the move)
  // and was put back under the name; the verified file was not moved.
  OtherReturned,
  // The same, but the name was taken again meanwhile: the other file stays in the Trash,
  // where the text says; the verified file was not moved.
  OtherKept,
};

struct TrashRefusal {
  std::string message;
  RefusalKind kind = RefusalKind::Other;

  TrashRefusal(std::string text, RefusalKind why = RefusalKind::Other) : message(std::move(text)), kind(why) {}
  TrashRefusal(const char* text) : message(text) {}
};

// Never fails: a Trash that cannot be used is `available` false with the reason in the detail.
TrashCapability trash_capability();
TrashCapability trash_capability(const platform::trash::Environment& env);

std::expected<TrashMoveResult, std::string> move_to_system_trash(const std::filesystem::path& path);
std::expected<TrashMoveResult, std::string> move_to_system_trash(const std::filesystem::path& path,
                                                                 const platform::trash::Environment& env);
// The same for a file its caller verified and holds (platform/trash.hpp): the move acts in the
// held folder on the name, only while it still leads to the verified file, and what reached
// the Trash is examined there right after the rename. Refusals that say what became of the
// name:
//   SourceChanged  "Trash source changed before the move, the file was left in place: {error}"
//   OtherReturned  "{provider} found another file in the Trash in place of the verified one (its
//                   name was exchanged at the move); it was put back at {source path}, and the
//                   verified file was not moved"
//   OtherKept      "{provider} found another file in the Trash in place of the verified one (its
//                   name was exchanged at the move); its name was taken again, so it was left in
//                   the Trash at {Trash path}, and the verified file was not moved"
std::expected<TrashMoveResult, TrashRefusal> move_to_system_trash(const platform::trash::HeldFile& file);
std::expected<TrashMoveResult, TrashRefusal> move_to_system_trash(const platform::trash::HeldFile& file,
                                                                  const platform::trash::Environment& env);

}  // namespace kelvanor::disk_analyzer::trash
