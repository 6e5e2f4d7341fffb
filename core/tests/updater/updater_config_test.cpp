// The update client's configuration: the revoked key list, the pinned key, the operator's
// trust files and their bounded reading, and the rules of document addresses.
#include "base/ascii.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "common/url.hpp"
#include "signatures/database.hpp"
#include "support/test_support.hpp"
#include "updater/release_fixture.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::KelvanorError;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::TempDir;
using kelvanor::updater::updater::is_loopback_host;
using kelvanor::updater::updater::read_bounded_regular_file;
using kelvanor::updater::updater::Updater;
namespace fs = std::filesystem;

template <class T>
std::string error_of(const kelvanor::Result<T>& r) {
  return r ? std::string() : r.error().display();
}

TEST(UpdaterConfig, RevokedKeyList) {
  const std::string blank = "Configuration error: Revoked update key list cannot be empty when configured";
  const std::string empty_item = "Configuration error: Revoked update key IDs must be non-empty comma-separated values";
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::set<std::string>>> cases = {
      {std::nullopt, "", {}},
      {"k1", "", {"k1"}},
      {"k0, k1", "", {"k0", "k1"}},
      {" k1 ,k1\t", "", {"k1"}},
      {"K1,k1", "", {"K1", "k1"}},
      {"", blank, {}},
      {" \t ", blank, {}},
      {"k0,,k1", empty_item, {}},
      {"k0,", empty_item, {}},
      {",", empty_item, {}},
      {"k0, ,k1", empty_item, {}},
  };
  for (const auto& [list, error, ids] : cases) {
    SCOPED_TRACE(list.value_or("(absent)"));
    auto updater = Updater("https://updates.example/").with_revoked_update_key_ids_csv(list);
    EXPECT_EQ(error_of(updater), error);
    if (updater) {
      EXPECT_EQ(updater->revoked_update_key_ids(), ids);
    }
  }
}

TEST(UpdaterConfig, PinnedKey) {
  const TestKey key = test_key("pinned-1");
  std::string upper = key.public_hex();
  kelvanor::common::ascii::upper_in_place(upper);
  const std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> cases = {
      // key id, public key, revoked list, error
      {"pinned-1", upper, "", std::nullopt},
      {" pinned-1 ", " " + key.public_hex() + "\n", "", std::nullopt},
      {" \t", key.public_hex(), "", "Configuration error: Update key ID cannot be empty"},
      {" pinned-1 ", key.public_hex(), "other, pinned-1",
       "Configuration error: Update key 'pinned-1' is revoked by local policy"},
      {"pinned-1", key.public_hex().substr(1), "",
       "Configuration error: Invalid Ed25519 public key encoding: Odd number of digits"},
      {"pinned-1", "0x" + key.public_hex().substr(2), "",
       "Configuration error: Invalid Ed25519 public key encoding: Invalid character 'x' at position 1"},
      {"pinned-1", key.public_hex().substr(2), "", "Configuration error: Ed25519 public key must be 32 bytes"},
  };
  for (const auto& [id, hex, revoked, error] : cases) {
    SCOPED_TRACE(id + " / " + hex);
    auto base = Updater("https://updates.example/")
                    .with_revoked_update_key_ids_csv(revoked.empty() ? std::nullopt : std::optional(revoked));
    ASSERT_TRUE(base);
    auto updater = std::move(*base).with_trusted_update_key_hex(id, hex);
    EXPECT_EQ(error_of(updater), error.value_or(""));
    if (updater) {
      // The key ID is kept as given, spaces included.
      EXPECT_EQ(updater->trusted_update_key()->key_id, id);
      EXPECT_EQ(updater->trusted_update_key()->public_key, key.public_bytes());
    }
  }
  // A revoked list applied after the key refuses it too.
  auto pinned = Updater("https://updates.example/").with_trusted_update_key_hex("pinned-1", key.public_hex());
  EXPECT_EQ(error_of(std::move(*pinned).with_revoked_update_key_ids_csv("pinned-1")),
            "Configuration error: The configured trusted update key is revoked");
}

TEST(UpdaterConfig, OneTrustModeAtATime) {
  TempDir dir;
  const Publisher publisher;
  const auto chain = dir.write("chain.json", publisher.chain_text());
  const auto bootstrap = dir.write("bootstrap.json", publisher.bootstrap_text());
  const TestKey key = test_key("pinned-1");
  const std::string both = "Configuration error: Configure either threshold-root trust or a legacy direct update key, not both";

  auto rooted = Updater("https://updates.example/").with_trusted_update_root_files(chain, bootstrap, 0);
  ASSERT_TRUE(rooted) << rooted.error().display();
  EXPECT_EQ(rooted->trusted_update_root()->version(), 1u);
  EXPECT_EQ(error_of(std::move(*rooted).with_trusted_update_key_hex(key.id, key.public_hex())), both);

  auto pinned = Updater("https://updates.example/").with_trusted_update_key_hex(key.id, key.public_hex());
  EXPECT_EQ(error_of(std::move(*pinned).with_trusted_update_root_files(chain, bootstrap, 0)), both);
}

TEST(UpdaterConfig, OperatorTrustFiles) {
  TempDir dir;
  const Publisher publisher;
  const auto chain = dir.write("chain.json", publisher.chain_text());
  const auto bootstrap = dir.write("bootstrap.json", publisher.bootstrap_text());
  const auto configure = [&](const fs::path& c, const fs::path& b, uint64_t minimum = 0) {
    return Updater("https://updates.example/").with_trusted_update_root_files(c, b, minimum);
  };
  fs::create_symlink(chain, dir / "chain-link.json");
  const auto missing = (dir / "missing.json").string();
  const auto garbage = dir.write("garbage.json", "{\"format_version\":1}");

  EXPECT_EQ(error_of(configure(dir / "missing-chain.json", missing)),
            "Configuration error: Cannot open update root bootstrap " + missing +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of(configure(dir / "chain-link.json", bootstrap)),
            "Configuration error: update root chain must be a regular file no larger than 2097152 bytes: " +
                (dir / "chain-link.json").string());
  EXPECT_EQ(error_of(configure(chain, dir.path())),
            "Configuration error: update root bootstrap must be a regular file no larger than 65536 bytes: " +
                dir.path().string());
  EXPECT_EQ(error_of(configure(chain, garbage)),
            "Parse error: Invalid update root bootstrap: missing field `role` at line 1 column 20");
  EXPECT_EQ(error_of(configure(garbage, bootstrap)),
            "Parse error: Invalid update root chain: missing field `role` at line 1 column 20");
  EXPECT_EQ(error_of(configure(chain, bootstrap, 2)),
            "Signature error: Update root version 1 is below persisted minimum 2");

  // The bootstrap limit from both sides.
  const auto sized = [&](size_t size) {
    std::string text = publisher.bootstrap_text();
    text.append(size - text.size(), ' ');
    return dir.write("sized.json", text);
  };
  EXPECT_EQ(error_of(configure(chain, sized(65'536))), "");
  EXPECT_EQ(error_of(configure(chain, sized(65'537))),
            "Configuration error: update root bootstrap must be a regular file no larger than 65536 bytes: " +
                (dir / "sized.json").string());
}

TEST(UpdaterConfig, APersistedRootVersionRaisesTheMinimumButNotTheConfiguredOne) {
  TempDir dir;
  Publisher publisher;
  publisher.rotate_to(2);
  publisher.rotate_to(3);
  const auto chain = dir.write("chain.json", publisher.chain_text());
  const auto bootstrap = dir.write("bootstrap.json", publisher.bootstrap_text());
  auto db = SignatureDatabase::create(dir / "signatures");
  ASSERT_TRUE(db->persist_trusted_root_version(3));
  auto updater = Updater("https://updates.example/").with_db(db).with_trusted_update_root_files(chain, bootstrap, 2);
  ASSERT_TRUE(updater) << updater.error().display();
  EXPECT_EQ(updater->minimum_root_version(), 2u);

  ASSERT_TRUE(db->persist_trusted_root_version(4));
  EXPECT_EQ(error_of(Updater("https://updates.example/").with_db(db).with_trusted_update_root_files(chain, bootstrap, 2)),
            "Signature error: Update root version 3 is below persisted minimum 4");
}

TEST(UpdaterConfig, DocumentAddresses) {
  const std::string https_only =
      "Configuration error: External update servers must use HTTPS (HTTP is allowed only for localhost development)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.example/feed", "https://updates.example/feed/timestamp.json"},
      {" https://updates.example/feed/ ", "https://updates.example/feed/timestamp.json"},
      {"https://updates.example", "https://updates.example/timestamp.json"},
      {"http://LOCALHOST:8080/a", "http://localhost:8080/a/timestamp.json"},
      {"http://127.0.0.2/", "http://127.0.0.2/timestamp.json"},
      {"http://[::1]/", "http://[::1]/timestamp.json"},
      {"http://updates.example/", https_only},
      {"http://10.0.0.1/", https_only},
      {"http://[::2]/", https_only},
      {"ftp://localhost/", https_only},
      {"https://user@updates.example/", "Configuration error: Update URL must not contain credentials"},
      {"https://user:secret@updates.example/?x#y", "Configuration error: Update URL must not contain credentials"},
      {"https://updates.example/?", "Configuration error: Update URL must not contain query parameters or a fragment"},
      {"https://updates.example/#", "Configuration error: Update URL must not contain query parameters or a fragment"},
      {"http://updates.example/?x", "Configuration error: Update URL must not contain query parameters or a fragment"},
  };
  for (const auto& [base, expected] : cases) {
    SCOPED_TRACE(base);
    auto url = Updater(base).update_url("timestamp.json");
    EXPECT_EQ(url ? *url : url.error().display(), expected);
  }
  auto invalid = Updater("updates.example/feed").update_url("timestamp.json");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().display().starts_with("Configuration error: Invalid update URL: ")) << invalid.error().display();
  EXPECT_FALSE(is_loopback_host(*kelvanor::common::url::parse("file:///tmp/x")));
}

TEST(UpdaterConfig, ARunNeedsATrustMode) {
  auto refused = Updater("https://updates.example/").update_signatures();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Configuration error: Remote signature updates require a configured threshold root or Ed25519 public key");
  const TestKey key = test_key("pinned-1");
  auto package = signed_package(key, 3);
  auto pinned = Updater("https://updates.example/").with_trusted_update_key_hex(key.id, key.public_hex());
  EXPECT_EQ(error_of(pinned->apply_signed_package_with_root(package, nullptr)),
            "Configuration error: No signature database configured");
}

TEST(UpdaterConfig, BoundedReadOfAFileThatIsNoRegularFile) {
  TempDir dir;
  EXPECT_EQ(error_of(read_bounded_regular_file("/dev/null", 10, "update root chain")),
            "Configuration error: update root chain must be a regular file no larger than 10 bytes: /dev/null");
  const auto exact = dir.write("ten.json", "0123456789");
  EXPECT_EQ(read_bounded_regular_file(exact, 10, "update root chain").value(), "0123456789");
}

}  // namespace
