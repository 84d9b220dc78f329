// The scrubbers that every released stream byte passes: the Masker blanks
// learned credentials, the LoginGate decides what a login connection's
// client bytes may become before anything of them leaves.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/timeutil.h"

namespace companion {

class Stats;

// One learned credential: the user name and the hash text of a login.
struct Secret {
  std::string user;
  std::string md5;
};

// Keeps the whole list of learned credentials somewhere; called after each
// new one, outside the masker's lock.
using SecretsSaver = std::function<void(const std::vector<Secret>&)>;

class Masker;

// A masker that knows the given credentials and hands every longer list to
// save (when set) after it learned one more.
std::unique_ptr<Masker> newMasker(std::vector<Secret> known = {}, SecretsSaver save = nullptr);

class Masker {
 public:

  bool known() const;
  // Trailing bytes a non-final release keeps pending: longest pattern - 1.
  size_t holdback() const;
  // Length of the longest suffix of data that is a proper prefix of some
  // pattern (compared as apply compares); at most holdback(). An idle
  // release keeps back only these bytes.
  size_t pendingPrefix(ByteView data) const;
  void learn(std::string_view user, std::string_view md5);
  // Overwrites every occurrence of every pattern with '*', in place.
  void apply(std::span<uint8_t> data) const;

 private:
  // One pattern's place in the prefilter: the pattern whose bytes at
  // offset..offset+1 (in one of their letter cases, for ci) are gram.
  struct GramEntry {
    uint16_t gram;
    bool ci;
    uint32_t offset;
    uint32_t index;   // into ci_ or exact_
    uint32_t length;  // of the pattern
    // The pattern's first (up to) 8 bytes as one word: 8 bytes w of data can
    // start an occurrence only if ((w | fold) & keep) == head. fold has 0x20
    // where a ci pattern has a letter, keep drops bytes past its end.
    uint64_t head, fold, keep;
    // tailKey of the pattern. Patterns that share their start (names with
    // a common stem, hashes with many leading zeros) differ here, so one
    // binary search picks the few worth comparing in full.
    uint64_t tail;
    // One past the last entry of the same gram, offset, head and length:
    // where a failed head comparison continues; the run is sorted by tail.
    uint32_t skip;
  };
  struct match {
    uint32_t index;
    size_t pos;
    bool operator<(const match& o) const { return index != o.index ? index < o.index : pos < o.pos; }
  };

  friend std::unique_ptr<Masker> newMasker(std::vector<Secret>, SecretsSaver);
  explicit Masker(SecretsSaver save) : save_(std::move(save)) {}
  // REQUIRES: mu_ held, or the masker not yet shared.
  void add(std::string_view user, std::string_view md5);
  // How the prefilter samples the data: stride_ and quadFirst_ as they
  // follow from the patterns.
  struct Sampling {
    size_t stride;
    bool quadFirst;
  };
  // REQUIRES: mu_ held.
  Sampling sampling() const;
  // REQUIRES: mu_ held. Rebuilds the prefilter from ci_ and exact_.
  void reindex();
  // REQUIRES: mu_ held; stride_ and quadFirst_ as sampling() gives them.
  // Adds ci_[ciFrom..] and exact_[exactFrom..] to the prefilter. False when
  // a gram's set of r values had to become {kNoQuad} because the sets ran
  // out (a rebuild, which drops the sets no gram uses any more, may not).
  bool index(size_t ciFrom, size_t exactFrom);
  // REQUIRES: mu_ held. Collects every occurrence of a ci pattern and every
  // occurrence of an exact pattern in data as it is now (before blanking).
  void scan(ByteView data) const;
  // REQUIRES: mu_ held. Blanks exact_[j] leftmost-first, without overlap, in
  // data as earlier blanking has left it.
  void blankExact(std::span<uint8_t> data, size_t j, std::span<const match> found) const;

  const SecretsSaver save_;
  mutable std::mutex mu_;
  std::vector<Secret> secrets_;  // guarded by mu_
  std::vector<Bytes> ci_;        // guarded by mu_; lower-cased, matched ignoring ASCII case
  std::vector<Bytes> exact_;     // guarded by mu_; matched byte for byte
  size_t hold_ = 0;              // guarded by mu_; max(pattern length - 1), 0 without patterns
  // The indexes into ci_ and exact_ in the order of their patterns'
  // bytes, for pendingPrefix (guarded by mu_).
  std::vector<uint32_t> ciSorted_, exactSorted_;
  std::bitset<256> ciFirst_, exactFirst_;  // the patterns' first bytes (guarded by mu_)

  // The prefilter, derived from ci_ and exact_ by reindex and index
  // (guarded by mu_).
  // Only positions at multiples of stride_ are sampled. Since stride_ <=
  // (shortest pattern length) - 1, every occurrence at q has exactly one
  // sampled position q + offset with offset < stride_, and the gram there
  // lies inside the occurrence; entries_ lists the pattern's grams at every
  // such offset, so the sampled lookups miss no occurrence.
  // A sampled position gets past up to three tests, each cheap and each
  // rejecting almost all that reach it:
  // - with quadFirst_ (set where 4-byte samples, at stride_ <= shortest
  //   length - 3, pay: see sampling): the bit of the 4 bytes there in
  //   firstBits_, which has the bit of the 4 bytes at every entry's offset;
  // - the gram's flag, which numbers its set of r values (0: no entry);
  // - for some r of the set, the bit of the 4 bytes that begin r bytes
  //   before the position (after it, for negative r) in quadBits_. Each
  //   entry names the nearest 4 bytes of its pattern that are no run of
  //   one byte (its quad) by their r, so that a pattern of mostly zeros is
  //   still told from the zero bytes everywhere in game data.
  // Then the entries of the gram are compared.
  std::vector<uint8_t> gramFlag_;    // by gram (bytes, not bits: fewer ops)
  std::map<std::vector<int32_t>, uint8_t> rSets_;  // every set made since the last reindex, by its values
  std::vector<uint32_t> rSetStart_;  // set v is rValues_[rSetStart_[v - 1], rSetStart_[v])
  std::vector<int32_t> rValues_;     // kNoQuad: a pattern too short for a quad
  std::vector<uint64_t> quadBits_;   // by quadSlot(quadKey(4 bytes))
  bool quadFirst_ = false;
  std::vector<uint64_t> firstBits_;  // by quadSlot(quadKey(4 bytes))
  std::vector<GramEntry> entries_;  // sorted by gram, offset, head, length, tail
  std::vector<uint32_t> gramBlock_; // entries_ with gram / 64 == b: [gramBlock_[b], gramBlock_[b + 1])
  size_t stride_ = 1;
  std::vector<std::vector<uint32_t>> exactStars_;  // by index into exact_: where the pattern has '*'
  bool anyStar_ = false;

  // Scratch of apply and pendingPrefix, reused between calls (guarded by mu_).
  mutable std::vector<match> ciFound_, exactFound_;
  mutable std::vector<std::pair<size_t, size_t>> blanked_;  // [begin, end) written so far
  mutable std::vector<size_t> candidates_;
  mutable Bytes folded_;  // pendingPrefix: the tail it looks at, lower-cased
};

struct LoginFields {
  std::string user;
  std::string md5;
};

// The user name and hash of a login structure starting at b[0].
std::optional<LoginFields> parseLogin(ByteView b);

// One per client-to-server stream of a connection to a login port.
// Used only on the recorder's thread; no lock.
struct LoginGate {
  enum : int { undecided = 0, pass = 1, zero = 2 };

  uint16_t port;
  Masker& mask;
  Stats& stats;
  int state = undecided;
  std::optional<Timestamp> first;
  bool closed = false;
  int structOff = -1;  // offset of the recognised structure in pending, until overwritten

  // True when the pending bytes may be released now.
  bool decide(ByteView pending, bool final, Timestamp now);
  // Overwrites the login fields once, or zeroes everything in state zero.
  void apply(std::span<uint8_t> pending);
  void close() { closed = true; }
  void reset();

 private:
  void settle();
};

std::unique_ptr<LoginGate> newLoginGate(uint16_t port, Masker& mask, Stats& stats);

}  // namespace companion
