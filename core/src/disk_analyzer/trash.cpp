/*
 * Turns the platform Trash layer's results into this module's result types and English messages.
 * Each public call has one overload that reads the process environment and forwards to another
 * that takes an Environment. A failed move carries a Step, which describe turns into a sentence
 * naming the provider and the path involved. For held files, three of those steps are also mapped
 * to a RefusalKind so the caller can tell what became of the name.
 */
#include "disk_analyzer/trash.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::trash {

namespace platform_trash = platform::trash;
using platform_trash::Step;

namespace {

// Lossy conversion, so path bytes that are not valid UTF-8 still give printable text.
std::string shown(const std::filesystem::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

std::string describe(const platform_trash::Failure& f) {
  // Computed once before the switch, though several cases (NotAbsolute, NotRegular, CrossDevice,
  // StillOccupied and both AnotherFile cases) do not use it.
  const std::string error = f.error.display();
  switch (f.step) {
    case Step::NotAbsolute: return "system Trash requires an absolute path";
    case Step::InspectSource: return fmt::format("Trash source is unavailable: {}", error);
    case Step::NotRegular: return "system Trash accepts only a regular non-symlink file";
    case Step::PrepareTrash:
      // With no folder recorded, the message leaves the folder out.
      if (f.where.empty()) return fmt::format("{} cannot use the Trash: {}", kTrashProvider, error);
      return fmt::format("{} cannot use the Trash folder {}: {}", kTrashProvider, shown(f.where), error);
    case Step::WriteInfo:
      return fmt::format("{} cannot record the deletion in {}: {}", kTrashProvider, shown(f.where), error);
    case Step::SourceChanged:
      return fmt::format("Trash source changed before the move, the file was left in place: {}", error);
    case Step::CrossDevice:
      return fmt::format("{} will not copy the file across file systems into {}; the file was left in place",
                         kTrashProvider, shown(f.where));
    case Step::Move:
      return fmt::format("{} cannot move the file into {}: {}; the file was left in place", kTrashProvider,
                         shown(f.where), error);
    case Step::Flush:
      return fmt::format("{} moved the file to {} but could not make the move durable: {}", kTrashProvider,
                         shown(f.where), error);
    case Step::VerifyVacant:
      return fmt::format("{} moved the file but cannot confirm that the source path is vacant: {}", kTrashProvider,
                         error);
    case Step::StillOccupied:
      return fmt::format("{} returned success but the source path is still occupied", kTrashProvider);
    case Step::AnotherFileReturned:
      return fmt::format(
          "{} found another file in the Trash in place of the verified one (its name was exchanged at the move); it "
          "was put back at {}, and the verified file was not moved",
          kTrashProvider, shown(f.where));
    case Step::AnotherFileKept:
      return fmt::format(
          "{} found another file in the Trash in place of the verified one (its name was exchanged at the move); its "
          "name was taken again, so it was left in the Trash at {}, and the verified file was not moved",
          kTrashProvider, shown(f.where));
    case Step::VerifyArrival:
      return fmt::format("{} moved a file to {} but cannot confirm that it is the verified one: {}", kTrashProvider,
                         shown(f.where), error);
  }
  // Reached only for a Step the switch does not name; the bare error text is then used.
  return error;
}

// A success always gets the same fixed detail; nothing from the Trashed value is reported.
std::expected<TrashMoveResult, std::string> outcome(
    const std::expected<platform_trash::Trashed, platform_trash::Failure>& moved) {
  if (!moved) return std::unexpected(describe(moved.error()));
  return TrashMoveResult{std::string(kTrashProvider), "file was delegated to the operating system Trash"};
}

}  // namespace

TrashCapability trash_capability() { return trash_capability(platform_trash::Environment::from_process()); }

TrashCapability trash_capability(const platform_trash::Environment& env) {
  // A failed check is reported as available false with its reason. It is never returned as an
  // error.
  if (auto usable = platform_trash::check_home_trash(env); !usable) {
    return {std::string(kTrashProvider),
            fmt::format("freedesktop.org Trash folder is unavailable: {}", usable.error().display()), false};
  }
  return {std::string(kTrashProvider), "freedesktop.org Trash folder is available", true};
}

std::expected<TrashMoveResult, std::string> move_to_system_trash(const std::filesystem::path& path) {
  return move_to_system_trash(path, platform_trash::Environment::from_process());
}

std::expected<TrashMoveResult, std::string> move_to_system_trash(const std::filesystem::path& path,
                                                                 const platform_trash::Environment& env) {
  return outcome(platform_trash::move_to_trash(path, env));
}

std::expected<TrashMoveResult, TrashRefusal> move_to_system_trash(const platform_trash::HeldFile& file) {
  return move_to_system_trash(file, platform_trash::Environment::from_process());
}

std::expected<TrashMoveResult, TrashRefusal> move_to_system_trash(const platform_trash::HeldFile& file,
                                                                  const platform_trash::Environment& env) {
  auto moved = platform_trash::move_to_trash(file, env);
  // A success goes through the same outcome text as the path overload.
  if (moved) return outcome(moved);
  // Every other step stays Other, including Move, Flush and VerifyArrival, where the file may
  // already be in the Trash.
  RefusalKind kind = RefusalKind::Other;
  switch (moved.error().step) {
    case Step::SourceChanged: kind = RefusalKind::SourceChanged; break;
    case Step::AnotherFileReturned: kind = RefusalKind::OtherReturned; break;
    case Step::AnotherFileKept: kind = RefusalKind::OtherKept; break;
    default: break;
  }
  // The message is the same describe text the path overload gives; only the kind is added.
  return std::unexpected(TrashRefusal(describe(moved.error()), kind));
}

}  // namespace kelvanor::disk_analyzer::trash
