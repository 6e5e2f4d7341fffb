#pragma once
// The read-only mark of a file or folder: what the engine sets on the paths it keeps from
// being tampered with, and takes off again when that protection is switched off.
//
// On this system the mark is the absence of every write permission bit. Setting it clears
// the owner's, the group's and everyone else's write bit; clearing it gives back the
// owner's write bit only, never the group's or everyone's, so taking the mark off never
// opens a file to other users. Every other bit (set-id, sticky, read, execute) is kept.
//
// Links are followed: the mark lands on what the path leads to. The file is pinned once
// (an O_PATH descriptor) and its permissions are both read and changed through that pin,
// so a name swapped between the two steps cannot make the change land on another file.
//
// Errors: the operating system's, tagged with the step that failed (reading the attributes,
// or writing them back), because callers word the two differently.

#include <expected>
#include <filesystem>

#include "base/error.hpp"

namespace kelvanor::platform::attributes {

namespace fs = std::filesystem;

struct AttributeFailure {
  enum class Step {
    Read,   // the path could not be reached or its attributes read
    Write,  // the attributes could not be written back
  };
  Step step = Step::Read;
  common::error::IoError error;
};

// Sets (read_only = true) or clears the read-only mark of what the path leads to.
std::expected<void, AttributeFailure> set_read_only(const fs::path& path, bool read_only);

// Whether what the path leads to carries the read-only mark (no write bit at all).
Result<bool> is_read_only(const fs::path& path);

}  // namespace kelvanor::platform::attributes
