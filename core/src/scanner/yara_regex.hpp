#pragma once
// The compiled form behind CompiledRegex, on RE2 (linear time on untrusted rule text). Only
// the rule engine's sources include this header.

#include <memory>
#include <mutex>
#include <string>

#include <re2/re2.h>

#include "scanner/yara.hpp"

namespace kelvanor::scanner::yara {

struct CompiledRegex::Impl {
  std::string pattern;
  std::unique_ptr<const re2::RE2> exact;

  // The same pattern with letters matching either case, compiled on first use.
  const re2::RE2& case_insensitive() const;

 private:
  mutable std::once_flag folded_once_;
  mutable std::unique_ptr<const re2::RE2> folded_;
};

// The options every expression of the rule language is compiled with.
re2::RE2::Options regex_options(bool case_sensitive);

}  // namespace kelvanor::scanner::yara
