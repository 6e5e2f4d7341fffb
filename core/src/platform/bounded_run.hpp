#pragma once
// Runs a program to its end within a deadline and a byte cap, for tools whose output the
// engine parses (a connection listing, for instance).
//
// Threat model: the program is outside our control once started. It may hang, flood its
// output, or leave helpers that keep its pipes open. So the whole run, reading included, is
// bounded by the deadline: past it the child's process group is killed and the run fails;
// and its output is bounded by the cap: one byte more kills the group at once and fails the
// run, so a flood costs at most the cap in memory and ends long before the deadline. Both
// streams are read from one thread with poll(2), so neither pipe can fill up and block the
// child while the other is waited for. The child's standard input is empty.
//
// The program is executed exactly as given (platform/process.hpp): never looked up on a
// search path, never through a shell.
//
// Errors (Io): the start's own failure (spawn), "{program} did not finish within {n} ms"
// (TimedOut), "{program} wrote more than {cap} bytes to standard output" or "... standard
// error" (InvalidData), and a failure to wait for the child or to read its pipes. A
// non-zero exit is no error here: the caller judges the status.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace kelvanor::platform::bounded_run {

struct Limits {
  // From the start to the end of the reading; at least 1 ms is used.
  std::chrono::milliseconds deadline{10'000};
  size_t output_cap = 16u << 20;  // standard output
  size_t error_cap = 64u << 10;   // standard error
};

struct Outcome {
  process::ExitStatus status;
  std::string output;  // everything on standard output (at most the cap)
  std::string errors;  // everything on standard error (at most its cap)
};

Result<Outcome> run(const process::Command& command, const Limits& limits);

}  // namespace kelvanor::platform::bounded_run
