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

}  // namespace kelvanor::scanner::filescanner
