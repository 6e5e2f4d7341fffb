#pragma once
// The engine behind the C interface (core/include/kelvanor.h, which is its manual).
//
// One engine per process, built by the first successful kelvanor_init and kept until the
// process ends: it is published once through an atomic pointer, so a query sees either no
// engine or the complete one, and it is never destroyed (a host thread may still be inside
// a query while the process exits). A mutex taken for the whole of each query serialises
// them. Nothing thrown by the engine crosses the C boundary: an exception becomes an error
// object, and when not even that can be allocated the text is a fixed one that
// kelvanor_free_string recognises and leaves alone.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "firewall/engine.hpp"
#include "quarantine/manager.hpp"
#include "scanner/filescanner.hpp"

namespace kelvanor::ffi {

struct KelvanorEngine {
  std::mutex mutex;
  std::unique_ptr<scanner::filescanner::Scanner> scanner;  // shares the signature database
  std::unique_ptr<quarantine::manager::Quarantine> quarantine;
  firewall::engine::Firewall firewall;
};

// The engine, or nothing before the first successful kelvanor_init.
KelvanorEngine* engine();

// A returned C text of `json`; {"error":"internal null error"} when `json` holds a NUL byte.
char* to_c_string(std::string_view json);
// The returned C text of {"error": message} (invalid UTF-8 in the message replaced).
char* error_json(std::string_view message);

}  // namespace kelvanor::ffi
