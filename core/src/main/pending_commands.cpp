// Commands whose engines are not part of this build yet: each refuses by name.
#include <fmt/format.h>

#include "main/commands.hpp"

namespace kelvanor_core {
namespace {
KelvanorError not_built(std::string_view word) {
  return KelvanorError::Unsupported(fmt::format("the \"{}\" command is not available in this build", word));
}
}  // namespace

Result<void> run_phishing_command(CommandContext&) { return not_built("phishing"); }

}  // namespace kelvanor_core
