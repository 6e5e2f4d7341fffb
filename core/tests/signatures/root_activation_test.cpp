// The signature store under a verified root: installation by the root's targets key (a key
// change allowed, since the root authorises it), re-activation that refuses a revoked key
// before any signature work, and the kept root chain that never goes back.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "signatures/database.hpp"
#include "signatures/trust_root_json.hpp"
#include "signatures/update_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace kelvanor::testing::updates;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::TempDir;

template <class T>
std::string error_of(const kelvanor::Result<T>& r) {
  return r ? std::string() : r.error().display();
}

TEST(RootAuthorizedUpdate, InstallsUnderTheTargetsKeyAndReactivatesUnlessRevoked) {
  TempDir dir;
  const auto gen1 = generation(1);
  const auto root = verified_root(1);
  SignatureDatabase db(dir / "signatures");

  // Pinned first, then the root's targets key takes over: the root authorises the change.
  const TestKey pinned = test_key("pinned-1");
  ASSERT_TRUE(db.install_signed_update(signed_package(pinned, 3), pinned.id, pinned.public_bytes()));
  EXPECT_EQ(error_of(db.install_root_authorized_update(signed_package(test_key("intruder"), 4), root)),
            "Signature error: Targets package key 'intruder' is not authorized by root version 1");
  ASSERT_EQ(db.install_root_authorized_update(signed_package(gen1.targets, 4), root).value(), 1u);
  EXPECT_EQ(db.update_state().accepted_key_id, "targets-1");

  SignatureDatabase reopened(dir / "signatures");
  EXPECT_EQ(reopened.count(), 0u);
  EXPECT_EQ(error_of(reopened.activate_persisted_root_authorized_update(root, {"targets-1"})),
            "Signature error: Persisted update key 'targets-1' is revoked by local policy");
  EXPECT_EQ(reopened.count(), 0u);
  EXPECT_EQ(reopened.activate_persisted_root_authorized_update(root, {"other"}).value(), 1u);
  EXPECT_EQ(reopened.count(), 1u);
  // A root of other keys no longer authorises the saved package.
  EXPECT_EQ(error_of(SignatureDatabase(dir / "signatures").activate_persisted_root_authorized_update(verified_root(2), {})),
            "Signature error: Targets package key 'targets-1' is not authorized by root version 1");
}

TEST(RootAuthorizedUpdate, TheRevocationIsDecidedBeforeTheSignature) {
  TempDir dir;
  const auto root = verified_root(1);
  SignatureDatabase db(dir / "signatures");
  ASSERT_TRUE(db.install_root_authorized_update(signed_package(generation(1).targets, 4), root));
  // Spoil the saved signature: a revoked key is still reported as revoked.
  const auto record = dir / "signatures" / "verified-update.json";
  dir.write("signatures/verified-update.json", with_altered_signature(kelvanor::testing::read_file(record)));
  SignatureDatabase reopened(dir / "signatures");
  EXPECT_EQ(error_of(reopened.activate_persisted_root_authorized_update(root, {"targets-1"})),
            "Signature error: Persisted update key 'targets-1' is revoked by local policy");
  EXPECT_EQ(error_of(reopened.activate_persisted_root_authorized_update(root, {})),
            "Signature error: Signature package verification failed");
}

TEST(RootAuthorizedUpdate, TheKeptChainNeverGoesBack) {
  TempDir dir;
  SignatureDatabase db(dir / "signatures");
  const auto chain_text = [](uint64_t newest) {
    std::vector<tr::SignedUpdateRoot> roots;
    auto keys = generation(1);
    roots.push_back(sign_root(root_payload(1, keys), keys.root_signers()));
    for (uint64_t v = 2; v <= newest; ++v) {
      const auto next = generation(static_cast<int>(v));
      roots.push_back(successor(root_payload(v, next), keys, next));
      keys = next;
    }
    return kelvanor::common::json::to_compact(chain_of(roots)).value();
  };
  const auto kept = [&] { return SignatureDatabase::load_accepted_root_chain(dir / "signatures").value(); };
  EXPECT_EQ(kept(), std::nullopt);
  ASSERT_TRUE(db.persist_accepted_root_chain(chain_text(2), 2));
  EXPECT_EQ(kept(), chain_text(2));
  ASSERT_TRUE(db.persist_accepted_root_chain(chain_text(1), 1));
  EXPECT_EQ(kept(), chain_text(2));
  ASSERT_TRUE(db.persist_accepted_root_chain(chain_text(3), 3));
  EXPECT_EQ(kept(), chain_text(3));
  // A kept file that no longer parses is replaced by the next verified chain.
  dir.write("signatures/trusted-root-chain.json", "{");
  ASSERT_TRUE(db.persist_accepted_root_chain(chain_text(1), 1));
  EXPECT_EQ(kept(), chain_text(1));
}

}  // namespace
