// The health report's own check of the update variables: which outcome each combination
// gives, with the precedence of its steps.
#include "main/update_channel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using kelvanor_core::check_update_channel;
using kelvanor_core::HealthUpdates;

// The six variables check_with clears before and after each case, so nothing set by the
// surrounding environment or by an earlier case reaches the next one.
constexpr const char* kVariables[] = {"KELVANOR_UPDATE_URL",
                                      "KELVANOR_UPDATE_KEY_ID",
                                      "KELVANOR_UPDATE_PUBLIC_KEY_HEX",
                                      "KELVANOR_UPDATE_ROOT_CHAIN_PATH",
                                      "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH",
                                      "KELVANOR_UPDATE_REVOKED_KEY_IDS"};

// Runs the check with exactly env set among those six, so an empty map gives the run with all six
// unset; the result is taken before the second clearing.
HealthUpdates check_with(const std::map<std::string, std::string>& env) {
  for (const char* name : kVariables) ::unsetenv(name);
  // A blank value is still set, which is how the blank-path and blank-list rows differ from the
  // unset ones.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  auto result = check_update_channel();
  for (const char* name : kVariables) ::unsetenv(name);
  return result;
}

// Neighbouring rows show which step wins: an address that does not parse is reported ahead of the
// malformed list beside it, a chain path alone is incomplete but with an address gives the
// trust-mode error, and a revoked match comes ahead of an empty list item.
TEST(UpdateChannelCheck, OutcomesAndTheirPrecedence) {
  // 64 hex digits, the length the legacy rows accept; substr(1) gives 63, and appending "g"
  // restores 64 with a letter outside hex, both refused.
  const std::string key(64, 'a');
  // Threshold-root mode: the address plus both root file paths and no key variables, so the
  // address alone decides the transport.
  const auto root = [](std::string url) {
    return std::map<std::string, std::string>{{"KELVANOR_UPDATE_URL", std::move(url)},
                                              {"KELVANOR_UPDATE_ROOT_CHAIN_PATH", "chain.json"},
                                              {"KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH", "bootstrap.json"}};
  };
  // Pinned-key mode with a fixed https address; only the key id and the public key vary.
  const auto legacy = [&](std::string id, std::string public_key) {
    return std::map<std::string, std::string>{{"KELVANOR_UPDATE_URL", "https://updates.example/"},
                                              {"KELVANOR_UPDATE_KEY_ID", std::move(id)},
                                              {"KELVANOR_UPDATE_PUBLIC_KEY_HEX", std::move(public_key)}};
  };
  // env is taken by value, so with returns a changed copy; nesting it adds several variables while
  // the base map stays as built.
  const auto with = [](std::map<std::string, std::string> env, std::string name, std::string value) {
    env[name] = std::move(value);
    return env;
  };
  const HealthUpdates not_configured{false, "not_configured", true, "No signed update channel is configured"};
  const auto invalid = [](std::string detail) { return HealthUpdates{false, "invalid", true, std::move(detail)}; };
  const auto requirements =
      invalid("Signed updates require HTTPS (or local HTTP) and one complete trust configuration");
  const auto threshold = [](std::string transport) {
    return HealthUpdates{true, std::move(transport), true, "Threshold-root signed update channel configuration is valid"};
  };
  const auto mode = invalid("Configure exactly one trust mode: threshold root files or a legacy pinned key");
  const auto malformed = invalid("Revoked update key policy is malformed");

  // Key ids and list items are compared after trimming: " k1 " matches "k1", and the blank id
  // becomes empty and so matches the empty item after "k0,", giving the revoked message with ''
  // instead of the malformed one.
  const std::vector<std::tuple<std::string, std::map<std::string, std::string>, HealthUpdates>> cases = {
      {"nothing", {}, not_configured},
      {"only a revoked list", {{"KELVANOR_UPDATE_REVOKED_KEY_IDS", ","}}, not_configured},
      {"a chain path without an address", {{"KELVANOR_UPDATE_ROOT_CHAIN_PATH", "c"}},
       invalid("Signed update configuration is incomplete")},
      {"an address with only a chain path", {{"KELVANOR_UPDATE_URL", "https://u.example/"}, {"KELVANOR_UPDATE_ROOT_CHAIN_PATH", "c"}},
       mode},
      {"both modes", with(with(root("https://u.example/"), "KELVANOR_UPDATE_KEY_ID", "k"), "KELVANOR_UPDATE_PUBLIC_KEY_HEX", key),
       mode},
      {"an address that does not parse, with a malformed list too",
       with(root("https://exa mple/"), "KELVANOR_UPDATE_REVOKED_KEY_IDS", ","), invalid("Signed update URL is invalid")},
      {"https", root("https://updates.example/"), threshold("https")},
      {"http to localhost in capitals with a port", root("http://LocalHost:8080/u"), threshold("local_http")},
      {"http to 127.0.0.1", root("http://127.0.0.1/"), threshold("local_http")},
      {"http to [::1]", root("http://[::1]:9/"), threshold("local_http")},
      {"http to 127.0.0.2", root("http://127.0.0.2/"), requirements},
      {"http to another host", root("http://updates.example/"), requirements},
      {"another scheme", root("ftp://updates.example/"), requirements},
      {"a blank root path", with(root("https://updates.example/"), "KELVANOR_UPDATE_ROOT_CHAIN_PATH", "  "), requirements},
      {"a blank revoked list in root mode", with(root("https://updates.example/"), "KELVANOR_UPDATE_REVOKED_KEY_IDS", " "),
       malformed},
      {"a legacy key", legacy("k1", key),
       {true, "https", true, "Legacy pinned-key signed update channel configuration is valid"}},
      {"a legacy key of 63 digits", legacy("k1", key.substr(1)), requirements},
      {"a legacy key with a letter that is no digit", legacy("k1", key.substr(1) + "g"), requirements},
      {"a blank legacy key id", legacy(" ", key), requirements},
      {"a revoked key id, spaces trimmed", with(legacy(" k1 ", key), "KELVANOR_UPDATE_REVOKED_KEY_IDS", "k0, k1"),
       invalid("Configured update key 'k1' is revoked by local policy")},
      {"a revoked key named before the empty item is judged",
       with(legacy("k1", key), "KELVANOR_UPDATE_REVOKED_KEY_IDS", "k0,,k1"),
       invalid("Configured update key 'k1' is revoked by local policy")},
      {"an empty item and no match", with(legacy("k1", key), "KELVANOR_UPDATE_REVOKED_KEY_IDS", "k0,,k2"), malformed},
      {"a blank key id matches an empty item", with(legacy(" ", key), "KELVANOR_UPDATE_REVOKED_KEY_IDS", "k0,"),
       invalid("Configured update key '' is revoked by local policy")},
  };
  for (const auto& [name, env, expected] : cases) {
    SCOPED_TRACE(name);
    const auto got = check_with(env);
    EXPECT_EQ(got.configured, expected.configured);
    EXPECT_EQ(got.transport, expected.transport);
    EXPECT_EQ(got.detail, expected.detail);
    // No row expects false here, so this field is asserted directly instead of compared.
    EXPECT_TRUE(got.signed_packages_required);
  }
}

}  // namespace
