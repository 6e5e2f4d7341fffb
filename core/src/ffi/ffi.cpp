#include "ffi/ffi.hpp"

#include <kelvanor.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "common/json_codec.hpp"
#include "common/types.hpp"
#include "common/types_json.hpp"
#include "platform/files.hpp"
#include "signatures/builtin.hpp"
#include "signatures/database.hpp"

namespace kelvanor::ffi {

namespace fs = std::filesystem;
using common::types::ScanResult;

namespace {

std::atomic<KelvanorEngine*> g_engine{nullptr};

// Returned when not even an error object can be allocated; never freed.
char kOutOfMemory[] = R"({"error":"out of memory"})";

// The library finds the set installed with it through the folders the build was configured
// to install into: from the library's folder (lib/, or a multiarch lib/x86_64-linux-gnu/ two
// levels down) and from the binary folder, where a host program of the same installation lies.
// Made at each call: a static path would be destroyed by a host's exit() while another of its
// threads is inside kelvanor_init.
signatures::builtin::InstallLayout install_layout() {
  return {KELVANOR_LIBDIR_TO_SIGNATURES, KELVANOR_BINDIR_TO_SIGNATURES};
}

constexpr std::string_view kNotInitialised = "Kelvanor is not initialised \u2014 call kelvanor_init() first";

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

char* error_text(const KelvanorError& error) { return error_json(error.display()); }

// The path of a query, or the error object that answers it.
std::expected<std::string_view, char*> path_argument(const char* path) {
  if (path == nullptr) return std::unexpected(error_json("null path"));
  const std::string_view text(path);
  if (platform::utf8::validate(text)) return std::unexpected(error_json("invalid UTF-8 path"));
  return text;
}

// Runs `query` on the engine under its lock; every failure, thrown ones included, becomes
// an error object.
template <class Query>
char* with_engine(Query&& query) {
  try {
    KelvanorEngine* current = engine();
    if (current == nullptr) return error_text(KelvanorError::Config(std::string(kNotInitialised)));
    std::lock_guard lock(current->mutex);
    return query(*current);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& failure) {
    return error_json(fmt::format("internal error: {}", failure.what()));
  } catch (...) {
    return error_json("internal error");
  }
}

char* scan_result_json(const Result<ScanResult>& result) {
  if (!result) return error_text(result.error());
  auto value = common::types::to_json_value(*result);
  if (!value) return error_text(KelvanorError::Scan("serialization error: " + value.error().message()));
  return to_c_string(dump(*value));
}

// The engine of one successful kelvanor_init, or nothing.
std::unique_ptr<KelvanorEngine> build_engine(const fs::path& data_dir) {
  const fs::path quarantine_dir = data_dir / "quarantine";
  const fs::path signatures_dir = data_dir / "signatures";
  auto config = common::types::KelvanorConfig::default_config();
  config.quarantine_dir = quarantine_dir.string();
  config.signatures_dir = signatures_dir.string();

  auto database = signatures::database::SignatureDatabase::create(signatures_dir);
  if (!database->load_defaults()) return nullptr;
  if (!signatures::builtin::load_bundled_signatures(*database, install_layout())) return nullptr;

  auto built = std::make_unique<KelvanorEngine>();
  built->scanner = std::make_unique<scanner::filescanner::Scanner>(std::move(database), config);
  // A folder that cannot be made shows in the quarantine's own operations.
  (void)platform::files::create_directories(quarantine_dir);
  built->quarantine = std::make_unique<quarantine::manager::Quarantine>(quarantine_dir);
  return built;
}

}  // namespace

KelvanorEngine* engine() { return g_engine.load(std::memory_order_acquire); }

char* to_c_string(std::string_view json) {
  if (json.find('\0') != std::string_view::npos) json = R"({"error":"internal null error"})";
  char* text = static_cast<char*>(std::malloc(json.size() + 1));
  if (text == nullptr) return kOutOfMemory;
  std::memcpy(text, json.data(), json.size());
  text[json.size()] = '\0';
  return text;
}

char* error_json(std::string_view message) {
  try {
    return to_c_string(dump(nlohmann::json{{"error", std::string(message)}}));
  } catch (...) {
    return kOutOfMemory;
  }
}

}  // namespace kelvanor::ffi

using kelvanor::ffi::KelvanorEngine;

extern "C" {

int32_t kelvanor_init(const char* data_dir) {
  namespace ffi = kelvanor::ffi;
  if (data_dir == nullptr) return -1;
  const std::string_view text(data_dir);
  if (kelvanor::platform::utf8::validate(text)) return -1;
  try {
    auto built = ffi::build_engine(std::filesystem::path(std::string(text)));
    if (!built) return -1;
    KelvanorEngine* expected = nullptr;
    // Published once; a call that lost the race drops what it built.
    if (!ffi::g_engine.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return -1;
    (void)built.release();  // lives until the process ends
    return 0;
  } catch (...) {
    return -1;
  }
}

char* kelvanor_scan_file(const char* path) {
  const auto argument = kelvanor::ffi::path_argument(path);
  if (!argument) return argument.error();
  return kelvanor::ffi::with_engine([&](KelvanorEngine& engine) {
    return kelvanor::ffi::scan_result_json(engine.scanner->scan_file(std::filesystem::path(std::string(*argument))));
  });
}

char* kelvanor_scan_directory(const char* path) {
  const auto argument = kelvanor::ffi::path_argument(path);
  if (!argument) return argument.error();
  return kelvanor::ffi::with_engine([&](KelvanorEngine& engine) -> char* {
    const std::filesystem::path root{std::string(*argument)};
    // A walk of something that is not a directory finds nothing to scan; say why instead of
    // answering an empty, clean-looking list.
    const auto kind = kelvanor::platform::files::stat_follow(root);
    if (!kind) return kelvanor::ffi::error_text(kind.error());
    if (kind->kind != kelvanor::platform::files::FileKind::Directory) {
      return kelvanor::ffi::error_text(kelvanor::KelvanorError::Scan(fmt::format("Not a directory: {}", *argument)));
    }
    auto results = engine.scanner->scan_directory(*argument);
    if (!results) return kelvanor::ffi::error_text(results.error());
    auto value = kelvanor::common::types::to_json_value(*results);
    if (!value) {
      return kelvanor::ffi::error_text(kelvanor::KelvanorError::Scan("serialization error: " + value.error().message()));
    }
    return kelvanor::ffi::to_c_string(kelvanor::ffi::dump(*value));
  });
}

char* kelvanor_quarantine_list(void) {
  return kelvanor::ffi::with_engine([](KelvanorEngine& engine) -> char* {
    auto items = engine.quarantine->list();
    if (!items) return kelvanor::ffi::error_text(items.error());
    nlohmann::json array = nlohmann::json::array();
    for (auto& item : *items) array.push_back(std::move(item));
    return kelvanor::ffi::to_c_string(kelvanor::ffi::dump(array));
  });
}

char* kelvanor_firewall_rules(void) {
  return kelvanor::ffi::with_engine([](KelvanorEngine& engine) -> char* {
    auto value = kelvanor::common::types::to_json_value(engine.firewall.get_rules());
    if (!value) {
      return kelvanor::ffi::error_text(
          kelvanor::KelvanorError::Firewall("serialization error: " + value.error().message()));
    }
    return kelvanor::ffi::to_c_string(kelvanor::ffi::dump(*value));
  });
}

void kelvanor_free_string(char* text) {
  if (text == nullptr || text == kelvanor::ffi::kOutOfMemory) return;
  std::free(text);
}

}  // extern "C"
