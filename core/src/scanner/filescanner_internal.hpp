#pragma once
// Pieces shared by the file scanner's sources; not for other modules.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "scanner/filescanner.hpp"
#include "scanner/filescanner_patterns.hpp"

namespace kelvanor::scanner::filescanner {

inline constexpr std::string_view kLogTarget = "kelvanor::scanner::filescanner";

// The search structure over the store's byte patterns, rebuilt when the list changes (an
// online update replaces entries while the scanner lives).
struct Scanner::PatternCache {
  std::mutex mutex;
  std::shared_ptr<const patterns::PatternSet> set;
};

// The text after the last dot of the path's last component (trailing "/" ignored); none
// without a dot or when the component's only dot is its first character (".profile").
std::optional<std::string_view> extension_of(std::string_view path);

}  // namespace kelvanor::scanner::filescanner
