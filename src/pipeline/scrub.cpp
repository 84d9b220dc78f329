#include "pipeline/scrub.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "core/stats.h"

namespace companion {

namespace {

constexpr uint8_t kBlank = 0x2A;  // '*'
constexpr size_t kLoginSize = 76;
constexpr size_t kUserOff = 12, kUserLen = 32, kHashOff = 44, kHashLen = 32;
constexpr auto kSettleAfter = std::chrono::seconds(3);

// A wider stride means fewer lookups but more grams per pattern in the
// table, so more false hits; 4 keeps the table sparse for ~150 patterns.
constexpr size_t kMaxStride = 4;

// The bit table of four-byte keys: 2^17 bits (16 KiB) stay in the
// first-level cache beside the data.
constexpr int kQuadBits = 17;
// gramFlag_ bits: 1 << r for 4 bytes that begin r bytes before the gram;
// kDirect where a pattern is too short for 4 bytes.
constexpr uint8_t kDirect = 8;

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
  if (user.size() >= 3) ci_.push_back(asciiLower(user));
  if (md5.size() == 32) {
    ci_.push_back(asciiLower(md5));
    if (auto digest = decodeHex(md5)) exact_.push_back(std::move(*digest));
  }
  hold_ = 0;
  for (const auto* list : {&ci_, &exact_})
    for (const auto& p : *list) hold_ = std::max(hold_, p.size() - 1);
  reindex();
}

void Masker::reindex() {
  gramFlag_.assign(65536, 0);
  quadBits_.assign((size_t(1) << kQuadBits) / 64, 0);
  gramBlock_.assign(65536 / 64 + 1, 0);
  entries_.clear();
  exactStar_.assign(exact_.size(), 0);
  anyStar_ = false;
  size_t shortest = SIZE_MAX;
  for (const auto* list : {&ci_, &exact_})
    for (const auto& p : *list) shortest = std::min(shortest, p.size());
  if (shortest == SIZE_MAX) return;
  stride_ = std::min(shortest - 1, kMaxStride);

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
    GramEntry e{gram, ci, uint8_t(off), uint32_t(j), uint32_t(p.size()), 0, 0, 0, tailKey(p.data(), p.size()), 0};
    std::memcpy(&e.head, head, 8);
    std::memcpy(&e.fold, fold, 8);
    std::memcpy(&e.keep, keep, 8);
    return e;
  };
  // The flag of the gram at off, and the quad's bit: the 4 bytes begin at
  // off where they fit, else as late as the pattern's end allows.
  auto mark = [&](uint16_t gram, const Bytes& p, size_t off) {
    if (p.size() < 4) {
      gramFlag_[gram] |= kDirect;
      return;
    }
    const size_t at = std::min(off, p.size() - 4);
    gramFlag_[gram] |= uint8_t(1 << (off - at));
    const uint32_t h = quadSlot(quadKey(p.data() + at));
    quadBits_[h >> 6] |= uint64_t(1) << (h & 63);
  };
  for (size_t j = 0; j < ci_.size(); ++j) {
    // Equal ci patterns blank the same bytes of the same copy: index one.
    if (std::find(ci_.begin(), ci_.begin() + j, ci_[j]) != ci_.begin() + j) continue;
    for (size_t off = 0; off < stride_; ++off) {
      uint8_t a[2], b[2];
      int na = cases(ci_[j][off], a), nb = cases(ci_[j][off + 1], b);
      for (int x = 0; x < na; ++x)
        for (int y = 0; y < nb; ++y) {
          const uint16_t gram = gramAt(std::array{a[x], b[y]}.data());
          entries_.push_back(entry(gram, true, off, j, ci_[j]));
          mark(gram, ci_[j], off);
        }
    }
  }
  for (size_t j = 0; j < exact_.size(); ++j) {
    const Bytes& p = exact_[j];
    exactStar_[j] = std::find(p.begin(), p.end(), kBlank) != p.end();
    anyStar_ |= exactStar_[j] != 0;
    for (size_t off = 0; off < stride_; ++off) {
      entries_.push_back(entry(gramAt(p.data() + off), false, off, j, p));
      mark(gramAt(p.data() + off), p, off);
    }
  }
  auto group = [](const GramEntry& e) { return std::tuple(e.gram, e.offset, e.head, e.fold, e.keep, e.length); };
  std::sort(entries_.begin(), entries_.end(), [&](const GramEntry& x, const GramEntry& y) {
    return std::tuple(group(x), x.tail) < std::tuple(group(y), y.tail);
  });
  for (size_t k = entries_.size(); k-- > 0;)
    entries_[k].skip = k + 1 < entries_.size() && group(entries_[k + 1]) == group(entries_[k]) ? entries_[k + 1].skip
                                                                                               : uint32_t(k + 1);
  for (const auto& e : entries_) gramBlock_[(e.gram >> 6) + 1]++;
  for (size_t b = 1; b < gramBlock_.size(); ++b) gramBlock_[b] += gramBlock_[b - 1];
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
  auto check = [&](size_t i, uint8_t f) {
    for (size_t r = 0; r < 3; ++r) {
      if (!(f >> r & 1) || i < r || n - (i - r) < 4) continue;
      const uint32_t h = quadSlot(quadKey(d + i - r));
      if (quads[h >> 6] >> (h & 63) & 1) return probe(i);
    }
    if (f & kDirect) probe(i);
  };
  // Four samples per test: hits are rare, so the loop is mostly lookups.
  size_t i = 0;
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
  // can gain one only in a window that touches a blanked byte.
  if (n >= m && !blanked_.empty() && exactStar_[j]) {
    for (auto [a, b] : blanked_)
      for (size_t q = a + 1 > m ? a + 1 - m : 0; q < b && q <= n - m; ++q) candidates_.push_back(q);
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
    if (from != to || (exactStar_[j] && !blanked_.empty()))
      blankExact(data, j, std::span<const match>(from, to));
    from = to;
  }
}

size_t Masker::pendingPrefix(ByteView data) const {
  std::lock_guard lk(mu_);
  size_t best = 0;
  for (bool folded : {true, false}) {
    for (const Bytes& p : folded ? ci_ : exact_) {
      for (size_t k = std::min(p.size() - 1, data.size()); k > best; --k) {
        const uint8_t* tail = data.data() + data.size() - k;
        if ((folded ? asciiLower(tail[0]) : tail[0]) != p[0]) continue;  // most starts fail here
        if (folded ? equalFolded(tail, p.data(), k) : std::memcmp(tail, p.data(), k) == 0) {
          best = k;
          break;
        }
      }
    }
  }
  return best;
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
