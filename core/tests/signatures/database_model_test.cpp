// The compact signature store against a plain model: random sequences of adds, replacements
// by ID, shared digests and online-set swaps (with digests handed back to the entries they
// were taken from), after which every lookup, list and count must answer as maps of whole
// entries do. And the open-addressing index alone against a standard map, with a hash that
// piles keys into long runs so that deletion must repair them.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "signatures/database.hpp"
#include "signatures/database_store.hpp"
#include "signatures/manifest_fixture.hpp"

namespace {

using kelvanor::common::types::Severity;
using kelvanor::common::types::SignatureEntry;
using kelvanor::common::types::SystemTime;
using kelvanor::common::types::ThreatCategory;
using kelvanor::signatures::database::kNoSlot;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::signatures::database::Slot;
using kelvanor::signatures::database::SlotIndex;
using kelvanor::testing::manifests::marker_rule;

// Entries as whole values in ordinary maps, following the store's rules step by step.
class Model {
 public:
  void add(SignatureEntry e) {
    lower(e);
    const uint64_t stamp = ++stamps_;
    if (auto it = by_id_.find(e.id); it != by_id_.end()) {
      const SignatureEntry previous = it->second.entry;
      drop_key(hash_, previous.hash, previous.id);
      drop_key(md5_, previous.md5, previous.id);
      std::erase_if(rules_, [&](const Ref& r) { return r.id == previous.id; });
      std::erase_if(patterns_, [&](const Ref& r) { return r.id == previous.id; });
    }
    by_id_[e.id] = {e, stamp};
    if (e.hash) hash_[*e.hash] = {e.id, stamp};
    if (e.md5) md5_[*e.md5] = {e.id, stamp};
    append_to_list(e, stamp);
  }

  void replace_online(const std::vector<SignatureEntry>& entries) {
    std::set<std::string> next;
    for (const auto& e : entries) next.insert(e.id);
    for (const auto& id : online_) {
      if (next.contains(id) || !by_id_.contains(id)) continue;
      const SignatureEntry removed = by_id_[id].entry;
      by_id_.erase(id);
      release(hash_, shadow_hash_, removed.hash, removed.id);
      release(md5_, shadow_md5_, removed.md5, removed.id);
    }
    std::erase_if(rules_, [&](const Ref& r) { return online_.contains(r.id); });
    std::erase_if(patterns_, [&](const Ref& r) { return online_.contains(r.id); });
    for (SignatureEntry e : entries) {
      lower(e);
      const uint64_t stamp = ++stamps_;
      if (auto it = by_id_.find(e.id); it != by_id_.end()) {
        const SignatureEntry displaced = it->second.entry;
        by_id_.erase(it);
        release(hash_, shadow_hash_, displaced.hash, displaced.id);
        release(md5_, shadow_md5_, displaced.md5, displaced.id);
      }
      by_id_[e.id] = {e, stamp};
      if (e.hash) take(hash_, shadow_hash_, *e.hash, {e.id, stamp}, next);
      if (e.md5) take(md5_, shadow_md5_, *e.md5, {e.id, stamp}, next);
      append_to_list(e, stamp);
    }
    online_ = next;
  }

  std::optional<SignatureEntry> lookup(bool sha256, const std::string& key) const {
    const auto& index = sha256 ? hash_ : md5_;
    const auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return resolve(it->second);
  }
  std::vector<SignatureEntry> rules() const { return resolve_all(rules_); }
  std::vector<SignatureEntry> patterns() const { return resolve_all(patterns_); }
  size_t count() const { return by_id_.size(); }
  bool has_md5() const { return !md5_.empty(); }

 private:
  struct Ref {
    std::string id;
    uint64_t stamp = 0;
  };
  struct Stored {
    SignatureEntry entry;
    uint64_t stamp = 0;
  };
  using Index = std::map<std::string, Ref>;

  static void lower(SignatureEntry& e) {
    if (e.hash) kelvanor::common::ascii::lower_in_place(*e.hash);
    if (e.md5) kelvanor::common::ascii::lower_in_place(*e.md5);
  }
  static void drop_key(Index& index, const std::optional<std::string>& key, const std::string& id) {
    if (!key) return;
    if (auto it = index.find(*key); it != index.end() && it->second.id == id) index.erase(it);
  }
  void release(Index& index, Index& shadow, const std::optional<std::string>& key, const std::string& id) {
    if (!key) return;
    const auto it = index.find(*key);
    if (it == index.end() || it->second.id != id) return;
    index.erase(it);
    const auto s = shadow.find(*key);
    if (s == shadow.end()) return;
    const Ref previous = s->second;
    shadow.erase(s);
    if (auto stored = by_id_.find(previous.id); stored != by_id_.end() && stored->second.stamp == previous.stamp) {
      index[*key] = previous;
    }
  }
  static void take(Index& index, Index& shadow, const std::string& key, Ref ref, const std::set<std::string>& online) {
    const auto it = index.find(key);
    if (it != index.end() && !online.contains(it->second.id)) shadow[key] = it->second;
    index[key] = std::move(ref);
  }
  void append_to_list(const SignatureEntry& e, uint64_t stamp) {
    if (e.yara_rule) {
      rules_.push_back({e.id, stamp});
    } else if (e.pattern) {
      patterns_.push_back({e.id, stamp});
    }
  }
  SignatureEntry resolve(const Ref& ref) const {
    const auto& stored = by_id_.at(ref.id);
    EXPECT_EQ(stored.stamp, ref.stamp) << "model index holds an old version of " << ref.id;
    return stored.entry;
  }
  std::vector<SignatureEntry> resolve_all(const std::vector<Ref>& refs) const {
    std::vector<SignatureEntry> out;
    for (const auto& r : refs) out.push_back(resolve(r));
    return out;
  }

  std::map<std::string, Stored> by_id_;
  Index hash_, md5_, shadow_hash_, shadow_md5_;
  std::vector<Ref> rules_, patterns_;
  std::set<std::string> online_;
  uint64_t stamps_ = 0;
};

struct Generator {
  std::mt19937_64 rng;
  std::vector<std::string> sha_pool, md5_pool;

  explicit Generator(uint64_t seed, size_t digests) : rng(seed) {
    for (size_t i = 0; i < digests; ++i) {
      sha_pool.push_back(hex(32));
      md5_pool.push_back(hex(16));
    }
  }
  std::string hex(size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return kelvanor::common::ascii::hex_encode(b);
  }
  bool chance(unsigned percent) { return rng() % 100 < percent; }
  template <class T>
  const T& pick(const std::vector<T>& pool) {
    return pool[rng() % pool.size()];
  }
  // Upper-cases some digests: the store must fold them on the way in.
  std::string maybe_upper(std::string text) {
    if (chance(10)) {
      kelvanor::common::ascii::upper_in_place(text);
    }
    return text;
  }

  // The n-th ID of a pool, always the same text for the same n, in the shapes that share a
  // head and in those that do not: a long one is put together from its head and tail in
  // the heap rather than on the stack.
  static std::string id_of(std::string_view pool, uint64_t n) {
    switch (n % 6) {
      case 0: return fmt::format("{}.{}", pool, n);
      case 1: return fmt::format("{}{}", pool, n);  // no head
      case 2: return fmt::format("{}.\u00e9.{}", pool, n);
      case 3: return fmt::format("Fam{}.{}-{}", n, pool, n);  // a head of its own
      case 4: return fmt::format("{}.{}.{}", pool, std::string(200, 'x'), n);
      default: return fmt::format("{}.{}.", pool, n);  // all head
    }
  }

  SignatureEntry entry(const std::string& id) {
    SignatureEntry e;
    e.id = id;
    // Long names now and then, so that texts fill the arena's blocks, and a few longer than
    // a block, which are kept on their own.
    // Names in the shapes that share a head and in those that do not.
    switch (rng() % 7) {
      case 0: e.name = fmt::format("Threat.{}", rng() % 1000); break;
      case 1: e.name = fmt::format("Win.Trojan.Agent-{}", rng() % 1000); break;
      case 2: e.name = fmt::format("Fam{}.Kind/{}", rng() % 300, rng() % 10); break;
      case 3: e.name = fmt::format("plain{}", rng() % 1000); break;  // no head
      case 4: e.name = fmt::format("Trojan.\u00e9{}", rng() % 10); break;
      case 5: e.name = chance(2) ? "..." : ".5"; break;  // all head; a head too short to share
      default: e.name = fmt::format("Threat.{}.", rng() % 1000); break;  // ends in its head
    }
    if (chance(2)) e.name = std::string(70'000 + rng() % 1000, 'n');
    if (rng() % 1000 < 2) e.name = std::string((1 << 20) + rng() % 1000, 'N');
    e.category = static_cast<ThreatCategory>(rng() % 9);
    e.severity = static_cast<Severity>(rng() % 5);
    if (chance(80)) e.hash = maybe_upper(pick(sha_pool));
    if (chance(35)) e.md5 = maybe_upper(pick(md5_pool));
    if (chance(5)) e.yara_rule = marker_rule(fmt::format("r{}", rng() % 50));
    if (chance(8)) e.pattern = std::vector<uint8_t>{static_cast<uint8_t>(rng()), 0x5A};
    if (chance(5)) e.file_size_min = rng() % 100;
    if (chance(5)) e.file_size_max = 100 + rng() % 100;
    if (!e.hash && !e.md5 && !e.yara_rule && !e.pattern) e.hash = pick(sha_pool);
    e.version = chance(3) ? (uint64_t{1} << 40) + rng() % 7 : chance(3) ? 253 + rng() % 4 : rng() % 5;
    e.added_at = SystemTime{static_cast<int64_t>(rng() % (uint64_t{1} << 60))};
    return e;
  }
};

void expect_same_answers(const SignatureDatabase& db, const Model& model, const Generator& gen, uint64_t step) {
  SCOPED_TRACE(fmt::format("after step {}", step));
  ASSERT_EQ(db.count(), model.count());
  ASSERT_EQ(db.has_md5_signatures(), model.has_md5());
  for (const auto& sha : gen.sha_pool) ASSERT_EQ(db.lookup_hash(sha), model.lookup(true, sha)) << sha;
  for (const auto& md5 : gen.md5_pool) ASSERT_EQ(db.lookup_md5(md5), model.lookup(false, md5)) << md5;
  ASSERT_EQ(db.get_yara_rules(), model.rules());
  ASSERT_EQ(db.get_byte_patterns(), model.patterns());
}

TEST(CompactStore, AnswersEveryLookupAsPlainMapsOfTheSameEntriesDo) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Generator gen(seed, 400);
    SignatureDatabase db("model-store");
    Model model;
    for (uint64_t step = 1; step <= 3000; ++step) {
      if (gen.chance(90)) {
        // Packaged and built-in entries: IDs of their own pool, added one by one.
        auto e = gen.entry(Generator::id_of("BASE", gen.rng() % 600));
        ASSERT_TRUE(db.add(e));
        model.add(std::move(e));
      } else {
        // An online set: IDs the baseline never uses, digests shared with it.
        std::vector<SignatureEntry> set;
        std::set<std::string> ids;
        const size_t size = gen.rng() % 40;
        for (size_t i = 0; i < size; ++i) {
          auto id = Generator::id_of("ONLINE", gen.rng() % 80);
          if (ids.insert(id).second) set.push_back(gen.entry(id));
        }
        ASSERT_TRUE(db.replace_online_entries(set));
        model.replace_online(set);
      }
      if (step % 300 == 0) expect_same_answers(db, model, gen, step);
    }
    expect_same_answers(db, model, gen, 3000);
    // Queries that only differ in form never match: upper case, one digit short or over.
    const auto upper = [](std::string text) {
      kelvanor::common::ascii::upper_in_place(text);
      return text;
    };
    for (const auto& sha : gen.sha_pool) {
      if (!db.lookup_hash(sha)) continue;
      for (const auto& query : {upper(sha), sha.substr(0, 63), sha + "0"}) EXPECT_FALSE(db.lookup_hash(query)) << query;
    }
    for (const auto& md5 : gen.md5_pool) {
      if (!db.lookup_md5(md5)) continue;
      for (const auto& query : {upper(md5), md5.substr(0, 31), md5 + "0"}) EXPECT_FALSE(db.lookup_md5(query)) << query;
    }
  }
}

TEST(CompactStore, EntriesComeBackWholePastTheTablesOfSharedHeadsAndTimes) {
  // More distinct ID and name heads and added-at times than the shared tables take: the
  // entries past them keep theirs whole, and every entry comes back as it went in, its ID
  // equal to its text and to itself however it is kept.
  using kelvanor::signatures::database::EntryStore;
  EntryStore store;
  std::vector<SignatureEntry> added;
  std::vector<Slot> slots;
  for (int i = 0; i < 70'000; ++i) {
    SignatureEntry e;
    e.id = fmt::format("Set{}.ID.{}", i % 40'000, i);
    e.name = fmt::format("Family{}.Variant.{}", i, i % 3);
    e.hash = fmt::format("{:064x}", i);
    if (i % 7 == 0) e.md5 = fmt::format("{:032x}", i);
    e.added_at = SystemTime{int64_t{1} << 40 | i};
    e.version = static_cast<uint64_t>(i % 300);
    slots.push_back(store.insert(e));
    added.push_back(std::move(e));
  }
  for (size_t i = 0; i < added.size(); ++i) {
    ASSERT_EQ(store.entry(slots[i]), added[i]) << "entry " << i;
    ASSERT_TRUE(store.id(slots[i]) == added[i].id) << "entry " << i;
    ASSERT_EQ(EntryStore::hash_of_id(store.id(slots[i])), EntryStore::hash_of_id(added[i].id)) << "entry " << i;
  }
  // "Set1.ID.1" shares its head; "Set39999.ID.39999" came after the table was full.
  const auto early = store.id(slots[1]);
  const auto late = store.id(slots[39'999]);
  EXPECT_FALSE(early.head.empty());
  EXPECT_TRUE(late.head.empty());
  EXPECT_FALSE(early == late);
  EXPECT_TRUE(late == store.id(slots[39'999]));
}

TEST(CompactStore, IndexKeepsEveryKeyReachableThroughGrowthAndDeletion) {
  // Keys are numbers kept in `keys` by slot; the hash sends them to eight homes only, so
  // every deletion lands in the middle of a long run.
  std::vector<uint64_t> keys;
  const auto hash = [](uint64_t key) { return key % 8; };
  SlotIndex index;
  std::unordered_map<uint64_t, Slot> plain;
  std::mt19937_64 rng(9);
  for (int step = 0; step < 20'000; ++step) {
    const uint64_t key = rng() % 700;
    const auto equal = [&](Slot s) { return keys[s] == key; };
    if (rng() % 3 == 0) {
      const Slot removed = index.erase(hash(key), equal);
      const auto it = plain.find(key);
      ASSERT_EQ(removed, it == plain.end() ? kNoSlot : it->second) << "step " << step;
      if (it != plain.end()) plain.erase(it);
    } else {
      keys.push_back(key);
      const Slot slot = static_cast<Slot>(keys.size() - 1);
      const Slot replaced = index.put(hash(key), slot, equal);
      const auto it = plain.find(key);
      ASSERT_EQ(replaced, it == plain.end() ? kNoSlot : it->second) << "step " << step;
      plain[key] = slot;
    }
    ASSERT_EQ(index.size(), plain.size());
    if (step % 500 == 0) {
      for (uint64_t k = 0; k < 700; ++k) {
        const auto it = plain.find(k);
        ASSERT_EQ(index.find(hash(k), [&](Slot s) { return keys[s] == k; }), it == plain.end() ? kNoSlot : it->second)
            << "key " << k << " at step " << step;
      }
    }
  }
}

}  // namespace
