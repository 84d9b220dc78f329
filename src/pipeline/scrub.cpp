#include "pipeline/scrub.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <tuple>

#include "core/stats.h"

namespace companion {

namespace {

constexpr uint8_t kBlank = 0x2A;  // '*'
constexpr size_t kLoginSize = 76;
constexpr size_t kUserOff = 12, kUserLen = 32, kHashOff = 44, kHashLen = 32;
constexpr auto kSettleAfter = std::chrono::seconds(3);

// A wider stride means fewer lookups but more grams per pattern in the
// table, so more false hits; 4 keeps the table sparse for ~150 patterns,
// and 8 the 4-byte samples' bits.
constexpr size_t kMaxStride = 4;
constexpr size_t kMaxQuadStride = 8;

// The bit table of four-byte keys: 2^17 bits (16 KiB) stay in the
// first-level cache beside the data.
constexpr int kQuadBits = 17;
// The r value of an entry whose pattern is shorter than a quad: its gram
// alone sends the position on to the entries.
constexpr int32_t kNoQuad = INT32_MIN;
// gramFlag_ numbers at most this many r sets; grams of further sets get
// the set {kNoQuad}, which is slower but misses nothing.
constexpr size_t kMaxRSets = 254;

// Setting bit 5 of every byte folds 'A'..'Z' onto 'a'..'z' (and a few
// other pairs together, such as 0x00 and ' '): bytes equal after asciiLower
// are equal after it, so keys made with it can hit falsely but never miss.
constexpr uint64_t kFoldAll = 0x2020202020202020ull;

inline uint32_t quadKey(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w | uint32_t(kFoldAll);
}

inline uint32_t quadSlot(uint32_t key) { return (key * 0x9e3779b1u) >> (32 - kQuadBits); }

inline void setQuadBit(std::vector<uint64_t>& bits, const uint8_t* quad) {
  const uint32_t h = quadSlot(quadKey(quad));
  bits[h >> 6] |= uint64_t(1) << (h & 63);
}

inline bool hasQuadBit(const uint64_t* bits, const uint8_t* quad) {
  const uint32_t h = quadSlot(quadKey(quad));
  return bits[h >> 6] >> (h & 63) & 1;
}

// The last (up to) 8 bytes of the len bytes at p, folded like a quad.
inline uint64_t tailKey(const uint8_t* p, size_t len) {
  uint64_t w = 0;
  if (len >= 8)
    std::memcpy(&w, p + len - 8, 8);
  else
    std::memcpy(&w, p, len);
  return w | kFoldAll;
}

// Only 'A'..'Z' fold; bytes of 0x80 and above are compared exactly.
inline uint8_t asciiLower(uint8_t b) { return uint8_t(b - 'A') < 26 ? uint8_t(b + 0x20) : b; }

Bytes asciiLower(std::string_view s) {
  Bytes out(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return asciiLower(uint8_t(c)); });
  return out;
}

// The two bytes at p as one table index. Patterns and data go through the
// same load, so the byte order of the machine does not matter.
inline uint16_t gramAt(const uint8_t* p) {
  uint16_t g;
  std::memcpy(&g, p, 2);
  return g;
}

// p is lower-cased already.
bool equalFolded(const uint8_t* d, const uint8_t* p, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (asciiLower(d[k]) != p[k]) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> decodeHex(std::string_view s) {
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::unique_ptr<Masker> newMasker(std::vector<Secret> known, SecretsSaver save) {
  std::unique_ptr<Masker> m(new Masker(std::move(save)));
  for (const auto& s : known) m->add(s.user, s.md5);
  return m;
}

bool Masker::known() const {
  std::lock_guard lk(mu_);
  return !secrets_.empty();
}

size_t Masker::holdback() const {
  std::lock_guard lk(mu_);
  return hold_;
}

void Masker::add(std::string_view user, std::string_view md5) {
  secrets_.push_back(Secret{std::string(user), std::string(md5)});
  const size_t ciFrom = ci_.size(), exactFrom = exact_.size();
  if (user.size() >= 3) ci_.push_back(asciiLower(user));
  if (md5.size() == 32) {
    ci_.push_back(asciiLower(md5));
    if (auto digest = decodeHex(md5)) exact_.push_back(std::move(*digest));
  }
  // The new patterns of a list join its first bytes and its sorted order.
  auto enter = [this](const std::vector<Bytes>& list, size_t from, std::vector<uint32_t>& sorted,
                      std::bitset<256>& first) {
    auto less = [&list](uint32_t x, const Bytes& v) { return list[x] < v; };
    for (size_t j = from; j < list.size(); ++j) {
      const Bytes& p = list[j];
      hold_ = std::max(hold_, p.size() - 1);
      first.set(p[0]);
      sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), p, less), uint32_t(j));
    }
  };
  enter(ci_, ciFrom, ciSorted_, ciFirst_);
  enter(exact_, exactFrom, exactSorted_, exactFirst_);
  // The new patterns join the prefilter as it is while the sampling stays
  // the same (a shorter pattern changes it) and no set of r values is lost.
  const Sampling now = sampling();
  if (entries_.empty() || now.stride != stride_ || now.quadFirst != quadFirst_ || !index(ciFrom, exactFrom))
    reindex();
}

Masker::Sampling Masker::sampling() const {
  size_t shortest = SIZE_MAX;
  for (const auto* list : {&ci_, &exact_})
    for (const auto& p : *list) shortest = std::min(shortest, p.size());
  if (shortest == SIZE_MAX) return {1, false};
  // 4-byte samples (quadFirst) cost more per test than 2-byte grams but
  // take a stride of up to 8, and far fewer of them hit where a gram is
  // plain (two bytes that fold to 0x00 or ' '): pairs of zero bytes are
  // everywhere in game data, runs of four zeros much less so. So they are
  // used where the stride doubles, or where a gram would be plain and the
  // stride stays the same.
  const size_t stride = std::min(shortest - 1, kMaxStride);
  bool plainGram = false;
  for (const auto* list : {&ci_, &exact_})
    for (const auto& p : *list)
      for (size_t off = 0; off < stride; ++off) plainGram |= ((p[off] | p[off + 1]) & ~0x20) == 0;
  if (shortest >= 3 + 2 * kMaxStride || (plainGram && shortest >= 3 + kMaxStride))
    return {std::min(shortest - 3, kMaxQuadStride), true};
  return {stride, false};
}

void Masker::reindex() {
  gramFlag_.assign(65536, 0);
  rSets_.clear();
  rSetStart_.assign(1, 0);
  rValues_.clear();
  quadBits_.assign((size_t(1) << kQuadBits) / 64, 0);
  firstBits_.assign((size_t(1) << kQuadBits) / 64, 0);
  gramBlock_.assign(65536 / 64 + 1, 0);
  entries_.clear();
  exactStars_.clear();
  anyStar_ = false;
  const Sampling now = sampling();
  stride_ = now.stride;
  quadFirst_ = now.quadFirst;
  index(0, 0);
}

bool Masker::index(size_t ciFrom, size_t exactFrom) {
  auto cases = [](uint8_t lower, uint8_t out[2]) {
    out[0] = lower;
    if (lower >= 'a' && lower <= 'z') {
      out[1] = uint8_t(lower - 0x20);
      return 2;
    }
    return 1;
  };
  auto entry = [](uint16_t gram, bool ci, size_t off, size_t j, const Bytes& p) {
    uint8_t head[8] = {}, fold[8] = {}, keep[8] = {};
    for (size_t k = 0; k < std::min<size_t>(8, p.size()); ++k) {
      head[k] = p[k];
      fold[k] = ci && p[k] >= 'a' && p[k] <= 'z' ? 0x20 : 0;
      keep[k] = 0xff;
    }
    GramEntry e{gram, ci, uint32_t(off), uint32_t(j), uint32_t(p.size()), 0, 0, 0, tailKey(p.data(), p.size()), 0};
    std::memcpy(&e.head, head, 8);
    std::memcpy(&e.fold, fold, 8);
    std::memcpy(&e.keep, keep, 8);
    return e;
  };
  // Each entry's quad: the nearest 4 bytes of its pattern that are no run
  // of one byte, as those tell nothing from the zero bytes in the data (a
  // hash text of mostly '0', its digest of mostly 0x00); the nearest at
  // all where every quad is a run. marks collects every new entry's gram
  // and r.
  std::vector<GramEntry> fresh;
  std::vector<std::pair<uint16_t, int32_t>> marks;
  auto isRun = [](const uint8_t* q) { return (((q[0] ^ q[1]) | (q[0] ^ q[2]) | (q[0] ^ q[3])) & ~0x20) == 0; };
  auto mark = [&](uint16_t gram, const Bytes& p, size_t off) {
    if (quadFirst_) setQuadBit(firstBits_, p.data() + off);
    if (p.size() < 4) {
      marks.push_back({gram, kNoQuad});
      return;
    }
    size_t best = std::min(off, p.size() - 4);
    auto dist = [off](size_t at) { return at > off ? at - off : off - at; };
    for (size_t at = 0; at + 4 <= p.size(); ++at)
      if (!isRun(p.data() + at) && (isRun(p.data() + best) || dist(at) < dist(best))) best = at;
    marks.push_back({gram, int32_t(off) - int32_t(best)});
    setQuadBit(quadBits_, p.data() + best);
  };
  for (size_t j = ciFrom; j < ci_.size(); ++j) {
    // Equal ci patterns blank the same bytes of the same copy: index one.
    if (std::find(ci_.begin(), ci_.begin() + j, ci_[j]) != ci_.begin() + j) continue;
    for (size_t off = 0; off < stride_; ++off) {
      uint8_t a[2], b[2];
      int na = cases(ci_[j][off], a), nb = cases(ci_[j][off + 1], b);
      for (int x = 0; x < na; ++x)
        for (int y = 0; y < nb; ++y) {
          const uint16_t gram = gramAt(std::array{a[x], b[y]}.data());
          fresh.push_back(entry(gram, true, off, j, ci_[j]));
          mark(gram, ci_[j], off);
        }
    }
  }
  for (size_t j = exactFrom; j < exact_.size(); ++j) {
    const Bytes& p = exact_[j];
    exactStars_.emplace_back();
    for (size_t k = 0; k < p.size(); ++k)
      if (p[k] == kBlank) exactStars_[j].push_back(uint32_t(k));
    anyStar_ |= !exactStars_[j].empty();
    for (size_t off = 0; off < stride_; ++off) {
      fresh.push_back(entry(gramAt(p.data() + off), false, off, j, p));
      mark(gramAt(p.data() + off), p, off);
    }
  }

  auto group = [](const GramEntry& e) { return std::tuple(e.gram, e.offset, e.head, e.fold, e.keep, e.length); };
  auto before = [&](const GramEntry& x, const GramEntry& y) {
    return std::tuple(group(x), x.tail) < std::tuple(group(y), y.tail);
  };
  std::sort(fresh.begin(), fresh.end(), before);
  std::vector<GramEntry> merged(entries_.size() + fresh.size());
  std::merge(entries_.begin(), entries_.end(), fresh.begin(), fresh.end(), merged.begin(), before);
  entries_.swap(merged);
  for (size_t k = entries_.size(); k-- > 0;)
    entries_[k].skip = k + 1 < entries_.size() && group(entries_[k + 1]) == group(entries_[k]) ? entries_[k + 1].skip
                                                                                               : uint32_t(k + 1);
  std::fill(gramBlock_.begin(), gramBlock_.end(), 0);
  for (const auto& e : entries_) gramBlock_[(e.gram >> 6) + 1]++;
  for (size_t b = 1; b < gramBlock_.size(); ++b) gramBlock_[b] += gramBlock_[b - 1];

  // A gram's set holds the r values of all its entries, the earlier ones
  // and the new (kNoQuad sorts first and stands for every r).
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  bool kept = true;
  std::vector<int32_t> rs;
  for (size_t k = 0; k < marks.size();) {
    const uint16_t gram = marks[k].first;
    rs.clear();
    if (const uint8_t f = gramFlag_[gram])
      rs.assign(rValues_.begin() + rSetStart_[f - 1], rValues_.begin() + rSetStart_[f]);
    for (; k < marks.size() && marks[k].first == gram; ++k) rs.push_back(marks[k].second);
    std::sort(rs.begin(), rs.end());
    rs.erase(std::unique(rs.begin(), rs.end()), rs.end());
    const bool full = rs.front() != kNoQuad && rSets_.size() >= kMaxRSets && !rSets_.contains(rs);
    kept &= !full;
    if (rs.front() == kNoQuad || full) rs.assign(1, kNoQuad);
    auto at = rSets_.find(rs);
    if (at == rSets_.end()) {
      at = rSets_.emplace(rs, uint8_t(rSets_.size() + 1)).first;
      rValues_.insert(rValues_.end(), rs.begin(), rs.end());
      rSetStart_.push_back(uint32_t(rValues_.size()));
    }
    gramFlag_[gram] = at->second;
  }
  return kept;
}

void Masker::scan(ByteView data) const {
  ciFound_.clear();
  exactFound_.clear();
  const uint8_t* d = data.data();
  const size_t n = data.size(), stride = stride_;
  const uint8_t* flags = gramFlag_.data();
  const uint64_t* quads = quadBits_.data();
  auto flag = [&](size_t i) { return flags[gramAt(d + i)]; };
  auto probe = [&](size_t i) {
    const uint16_t g = gramAt(d + i);
    // The entries of g within its block: many patterns may share a block.
    const uint32_t end = gramBlock_[(g >> 6) + 1];
    uint32_t k = uint32_t(std::lower_bound(entries_.begin() + gramBlock_[g >> 6], entries_.begin() + end, g,
                                           [](const GramEntry& e, uint16_t v) { return e.gram < v; }) -
                          entries_.begin());
    while (k < end && entries_[k].gram == g) {
      const GramEntry& e = entries_[k];
      const uint32_t skip = e.skip;
      const size_t q = i - e.offset;
      // One word comparison rejects most positions, and with them every
      // pattern of the same head (names with a common start).
      if (i < e.offset || e.length > n - q) {
        k = skip;
        continue;
      }
      if (n - q >= 8) {
        uint64_t w;
        std::memcpy(&w, d + q, 8);
        if (((w | e.fold) & e.keep) != e.head) {
          k = skip;
          continue;
        }
      }
      const uint64_t tail = tailKey(d + q, e.length);
      if (skip - k > 1)
        k = uint32_t(std::lower_bound(entries_.begin() + k, entries_.begin() + skip, tail,
                                      [](const GramEntry& x, uint64_t v) { return x.tail < v; }) -
                     entries_.begin());
      for (; k < skip && entries_[k].tail == tail; ++k) {
        const GramEntry& c = entries_[k];
        const Bytes& p = c.ci ? ci_[c.index] : exact_[c.index];
        if (c.ci ? equalFolded(d + q, p.data(), p.size()) : std::memcmp(d + q, p.data(), p.size()) == 0)
          (c.ci ? ciFound_ : exactFound_).push_back({c.index, q});
      }
      k = skip;
    }
  };
  // A flagged gram at i: its quads decide whether the entries are looked at.
  // A quad that does not fit in the data belongs to no occurrence.
  auto check = [&](size_t i, uint8_t f) {
    for (uint32_t k = rSetStart_[f - 1]; k < rSetStart_[f]; ++k) {
      const int32_t r = rValues_[k];
      if (r == kNoQuad) return probe(i);
      const ptrdiff_t at = ptrdiff_t(i) - r;
      if (at < 0 || size_t(at) + 4 > n) continue;
      if (hasQuadBit(quads, d + at)) return probe(i);
    }
  };
  // Four samples per test: hits are rare, so the loop is mostly lookups.
  size_t i = 0;
  if (quadFirst_) {
    // A sampled quad of an occurrence lies inside it: where none fits in
    // the data, no occurrence has its sample.
    const uint64_t* first = firstBits_.data();
    auto hit = [&](size_t at) { return uint32_t(hasQuadBit(first, d + at)); };
    auto next = [&](size_t at) {
      if (const uint8_t f = flag(at)) check(at, f);
    };
    for (; i + 3 * stride + 4 <= n; i += 4 * stride) {
      const uint32_t h0 = hit(i), h1 = hit(i + stride), h2 = hit(i + 2 * stride), h3 = hit(i + 3 * stride);
      if (!(h0 | h1 | h2 | h3)) [[likely]]
        continue;
      if (h0) next(i);
      if (h1) next(i + stride);
      if (h2) next(i + 2 * stride);
      if (h3) next(i + 3 * stride);
    }
    for (; i + 4 <= n; i += stride)
      if (hit(i)) next(i);
    return;
  }
  for (; n > 3 * stride + 1 && i < n - 3 * stride - 1; i += 4 * stride) {
    const uint8_t f0 = flag(i), f1 = flag(i + stride), f2 = flag(i + 2 * stride),
                   f3 = flag(i + 3 * stride);
    if (!(f0 | f1 | f2 | f3)) [[likely]]
      continue;
    if (f0) check(i, f0);
    if (f1) check(i + stride, f1);
    if (f2) check(i + 2 * stride, f2);
    if (f3) check(i + 3 * stride, f3);
  }
  for (; i + 1 < n; i += stride)
    if (const uint8_t f = flag(i)) check(i, f);
}

void Masker::blankExact(std::span<uint8_t> data, size_t j, std::span<const match> found) const {
  const Bytes& p = exact_[j];
  const size_t m = p.size(), n = data.size();
  candidates_.clear();
  for (const auto& f : found) candidates_.push_back(f.pos);
  // Blanking writes only '*', so a pattern without '*' can lose occurrences
  // (caught by the re-check below) but never gain one; a pattern with '*'
  // can gain one only where one of its '*' lies on a blanked byte.
  if (n >= m && !blanked_.empty() && !exactStars_[j].empty()) {
    for (auto [a, b] : blanked_)
      for (uint32_t star : exactStars_[j])
        for (size_t x = std::max<size_t>(a, star); x < b && x - star <= n - m; ++x) candidates_.push_back(x - star);
    std::sort(candidates_.begin(), candidates_.end());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  }
  size_t next = 0;
  for (size_t q : candidates_) {
    if (q < next || data[q] != p[0] || std::memcmp(data.data() + q, p.data(), m) != 0) continue;
    std::fill_n(data.begin() + q, m, kBlank);
    blanked_.push_back({q, q + m});
    next = q + m;
  }
}

void Masker::apply(std::span<uint8_t> data) const {
  std::lock_guard lk(mu_);
  if (entries_.empty() || data.empty()) return;
  // Every occurrence is located in the data as it came in, before anything
  // is overwritten: that is the one lower-cased copy all ci patterns search.
  scan(data);
  blanked_.clear();

  std::sort(ciFound_.begin(), ciFound_.end());
  size_t next = 0;
  for (size_t k = 0; k < ciFound_.size(); ++k) {
    const match& f = ciFound_[k];
    if (k == 0 || f.index != ciFound_[k - 1].index) next = 0;
    if (f.pos < next) continue;  // overlaps the previous hit of the same pattern
    const size_t len = ci_[f.index].size();
    std::fill_n(data.begin() + f.pos, len, kBlank);
    blanked_.push_back({f.pos, f.pos + len});
    next = f.pos + len;
  }

  // The digests are searched in the data as blanked so far, in list order.
  if (exactFound_.empty() && (!anyStar_ || blanked_.empty())) return;
  std::sort(exactFound_.begin(), exactFound_.end());
  auto from = exactFound_.begin();
  for (size_t j = 0; j < exact_.size(); ++j) {
    auto to = std::find_if(from, exactFound_.end(), [j](const match& f) { return f.index != j; });
    // Earlier digests' blanks count too: they can complete this one.
    if (from != to || (!exactStars_[j].empty() && !blanked_.empty()))
      blankExact(data, j, std::span<const match>(from, to));
    from = to;
  }
}

size_t Masker::pendingPrefix(ByteView data) const {
  std::lock_guard lk(mu_);
  const size_t most = std::min(hold_, data.size());
  const uint8_t* end = data.data() + data.size();
  folded_.resize(most);
  std::transform(end - most, end, folded_.begin(), [](uint8_t b) { return asciiLower(b); });
  // Patterns that begin with the k bytes t follow one another in sorted
  // order, from the first that is not less than t.
  auto begins = [](const std::vector<Bytes>& list, const std::vector<uint32_t>& sorted, const std::bitset<256>& first,
                   const uint8_t* t, size_t k) {
    if (!first[t[0]]) return false;  // most tails fail here
    auto at = std::lower_bound(sorted.begin(), sorted.end(), t, [&](uint32_t x, const uint8_t* v) {
      return std::lexicographical_compare(list[x].begin(), list[x].end(), v, v + k);
    });
    for (; at != sorted.end(); ++at) {
      const Bytes& p = list[*at];
      if (p.size() < k || std::memcmp(p.data(), t, k) != 0) return false;
      if (p.size() > k) return true;
    }
    return false;
  };
  // Longest first: the first tail that begins a longer pattern is the answer.
  for (size_t k = most; k > 0; --k)
    if (begins(exact_, exactSorted_, exactFirst_, end - k, k) ||
        begins(ci_, ciSorted_, ciFirst_, folded_.data() + most - k, k))
      return k;
  return 0;
}

void Masker::learn(std::string_view user, std::string_view md5) {
  std::vector<Secret> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& s : secrets_)
      if (s.user == user && s.md5 == md5) return;
    add(user, md5);
    if (!save_) return;
    all = secrets_;
  }
  // The disk is slow and apply on other streams must not wait for it.
  save_(all);
}

std::optional<LoginFields> parseLogin(ByteView b) {
  if (b.size() < kLoginSize) return std::nullopt;
  size_t n = 0;
  while (n < kUserLen && b[kUserOff + n] != 0) ++n;
  if (n == 0) return std::nullopt;
  for (size_t k = 0; k < n; ++k)
    if (b[kUserOff + k] < 0x21 || b[kUserOff + k] > 0x7E) return std::nullopt;
  for (size_t k = n; k < kUserLen; ++k)
    if (b[kUserOff + k] != 0) return std::nullopt;
  for (size_t k = 0; k < kHashLen; ++k)
    if (hexValue(char(b[kHashOff + k])) < 0) return std::nullopt;
  auto text = [&](size_t off, size_t len) {
    return std::string(reinterpret_cast<const char*>(b.data()) + off, len);
  };
  return LoginFields{text(kUserOff, n), text(kHashOff, kHashLen)};
}

bool LoginGate::decide(ByteView pending, bool final, Timestamp now) {
  if (state != undecided) return true;
  if (!first) first = now;
  static constexpr uint8_t kPrefix[4] = {'M', 'S', 'G', '0'};
  const size_t off =
      port == 47300 && pending.size() >= 4 && std::memcmp(pending.data(), kPrefix, 4) == 0 ? 4 : 0;
  if (pending.size() >= off + kLoginSize) {
    auto fields = parseLogin(pending.subspan(off));
    if (!fields) {
      settle();
      return true;
    }
    mask.learn(fields->user, fields->md5);
    state = pass;
    structOff = int(off);
    stats.login("recognized");
    return true;
  }
  if (!final) return false;
  if (closed || now - *first >= kSettleAfter) {
    settle();
    return true;
  }
  return false;
}

void LoginGate::apply(std::span<uint8_t> pending) {
  if (structOff >= 0 && pending.size() >= size_t(structOff) + kLoginSize) {
    std::fill_n(pending.begin() + structOff + kUserOff, kLoginSize - kUserOff, kBlank);
    structOff = -1;
  }
  if (state == zero) std::fill(pending.begin(), pending.end(), uint8_t(0));
}

void LoginGate::reset() {
  state = undecided;
  first.reset();
  closed = false;
  structOff = -1;
}

void LoginGate::settle() {
  if (mask.known()) {
    state = pass;
    stats.login("other, masked");
  } else {
    state = zero;
    stats.login("unknown, zeroed");
  }
}

std::unique_ptr<LoginGate> newLoginGate(uint16_t port, Masker& mask, Stats& stats) {
  return std::unique_ptr<LoginGate>(new LoginGate{port, mask, stats, LoginGate::undecided, std::nullopt, false, -1});
}

}  // namespace companion
