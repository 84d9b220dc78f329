#include "pipeline/maskstore.h"
#include "pipeline/scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/protect.h"
#include "core/stats.h"
#include "testutil.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(ByteView b) { return std::string(b.begin(), b.end()); }

const std::string kHash = "0123456789abcdef0123456789ABCDEF";
const Bytes kDigest = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::string masked(const Masker& m, std::string_view in) {
  Bytes b = B(in);
  m.apply(b);
  return S(b);
}

// The blanking rule written as plainly as possible: each ci pattern
// searched on one lower-cased copy, then each exact pattern on the data as
// blanked so far, each pattern leftmost first without overlap.
struct ReferenceMasker {
  std::vector<Bytes> ci, exact;
  std::vector<std::pair<std::string, std::string>> pairs;

  static uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }
  // A pair learned again adds nothing: a digest searched twice could find
  // the occurrence its own blanks made.
  void add(std::string_view user, std::string_view md5) {
    if (std::find(pairs.begin(), pairs.end(), std::pair{std::string(user), std::string(md5)}) != pairs.end()) return;
    pairs.emplace_back(user, md5);
    auto low = [](std::string_view s) {
      Bytes b;
      for (char c : s) b.push_back(lower(uint8_t(c)));
      return b;
    };
    if (user.size() >= 3) ci.push_back(low(user));
    if (md5.size() != 32) return;
    ci.push_back(low(md5));
    const std::string digits = "0123456789abcdef";
    Bytes d;
    for (size_t i = 0; i < 32; i += 2) {
      auto hi = digits.find(char(lower(uint8_t(md5[i])))), lo = digits.find(char(lower(uint8_t(md5[i + 1]))));
      if (hi == std::string::npos || lo == std::string::npos) return;
      d.push_back(uint8_t(hi << 4 | lo));
    }
    exact.push_back(d);
  }
  static void blank(Bytes& data, const Bytes& hay, const Bytes& pat) {
    for (auto at = hay.begin();;) {
      at = std::search(at, hay.end(), pat.begin(), pat.end());
      if (at == hay.end()) return;
      std::fill_n(data.begin() + (at - hay.begin()), pat.size(), '*');
      at += pat.size();
    }
  }
  void apply(Bytes& data) const {
    Bytes copy;
    for (uint8_t c : data) copy.push_back(lower(c));
    for (const auto& p : ci) blank(data, copy, p);
    for (const auto& p : exact) blank(data, data, p);
  }
  size_t pendingPrefix(const Bytes& data) const {
    size_t best = 0;
    auto consider = [&](const Bytes& p, bool fold) {
      for (size_t k = 1; k < p.size() && k <= data.size(); ++k) {
        bool eq = true;
        for (size_t i = 0; i < k; ++i) {
          uint8_t c = data[data.size() - k + i];
          if ((fold ? lower(c) : c) != p[i]) eq = false;
        }
        if (eq) best = std::max(best, k);
      }
    };
    for (const auto& p : ci) consider(p, true);
    for (const auto& p : exact) consider(p, false);
    return best;
  }
};

TEST(Masker, FreshMaskerChangesNothing) {
  auto m = newMasker();
  EXPECT_FALSE(m->known());
  EXPECT_EQ(m->holdback(), 0u);
  EXPECT_EQ(m->pendingPrefix(B("anything")), 0u);
  EXPECT_EQ(masked(*m, "some data"), "some data");
}

TEST(Masker, BlanksNameHashAndDigest) {
  auto m = newMasker();
  m->learn("Alice", kHash);
  EXPECT_TRUE(m->known());
  EXPECT_EQ(m->holdback(), 31u);
  std::string upperHash = kHash, lowerHash = kHash;
  std::transform(kHash.begin(), kHash.end(), upperHash.begin(), ::toupper);
  std::transform(kHash.begin(), kHash.end(), lowerHash.begin(), ::tolower);
  const std::string stars32(32, '*');
  struct {
    std::string in, want;
  } cases[] = {
      {"hi alice!", "hi *****!"},
      {"ALICE|Alice|aLiCe", "*****|*****|*****"},
      {"alic", "alic"},
      {"x" + upperHash + "y", "x" + stars32 + "y"},
      {lowerHash, stars32},
      {"<" + S(kDigest) + ">", "<" + std::string(16, '*') + ">"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(*m, c.in), c.want) << c.in;

  Bytes almost = kDigest;
  almost[7] ^= 1;
  Bytes data = almost;
  m->apply(data);
  EXPECT_EQ(data, almost);
}

TEST(Masker, ShortNamesAndOddHashesYieldFewerPatterns) {
  auto m = newMasker();
  m->learn("bo", "short");
  EXPECT_TRUE(m->known());
  EXPECT_EQ(m->holdback(), 0u);
  EXPECT_EQ(masked(*m, "bo says short"), "bo says short");

  // 32 characters that are not hexadecimal: only the text pattern.
  const std::string notHex = "0123456789abcdef0123456789abcdeg";
  m->learn("bo", notHex);
  EXPECT_EQ(m->holdback(), 31u);
  EXPECT_EQ(masked(*m, "[" + notHex + "]"), "[" + std::string(32, '*') + "]");
}

TEST(Masker, OccurrencesOfOnePatternDoNotOverlapButDifferentPatternsDo) {
  auto m = newMasker();
  m->learn("aaa", "");
  EXPECT_EQ(masked(*m, "aaaa"), "***a");
  EXPECT_EQ(masked(*m, "aaaaaaa"), "******a");
  m->learn("aab", "");
  // "aaa" takes 0..2, "aab" overlaps it at 1..3: both blanked in full.
  EXPECT_EQ(masked(*m, "aaab"), "****");
}

TEST(Masker, NonAsciiBytesAreComparedExactly) {
  auto m = newMasker();
  m->learn("J\xc3\xb6rg", "");  // "Jörg" in UTF-8
  EXPECT_EQ(masked(*m, "J\xc3\xb6RG"), "*****");
  EXPECT_EQ(masked(*m, "J\xc3\x96rg"), "J\xc3\x96rg");  // "JÖrg": another letter case, not ASCII
  m->learn("\xc4xyz", "");
  EXPECT_EQ(masked(*m, "\xe4xyz"), "\xe4xyz");
}

TEST(Masker, DigestSearchSeesTheBlankedText) {
  // Each digest is partly '*' (0x2a) and partly 'A' (0x41): it appears only
  // once the name next to the A's has been blanked.
  const std::string a15 = "414141414141414141414141414141";
  struct {
    std::string md5, in, want;
  } cases[] = {
      {"2a2a2a2a2a2a2a2a4141414141414141", "-bcdefghiAAAAAAAA-", "-****************-"},
      {"2a2a2a2a2a2a2a2a4141414141414141", "-bcdefghiAAAAAAA-", "-********AAAAAAA-"},
      // The digest starts on the name's last byte, or ends on its first.
      {"2a" + a15, "-bcdefghiAAAAAAAAAAAAAAA-", "-" + std::string(23, '*') + "-"},
      {a15 + "2a", "-AAAAAAAAAAAAAAAbcdefghi-", "-" + std::string(23, '*') + "-"},
  };
  for (const auto& c : cases) {
    auto m = newMasker();
    m->learn("bcdefghi", c.md5);
    EXPECT_EQ(masked(*m, c.in), c.want) << c.md5;
  }
}

// The fast search must blank exactly what the per-pattern rule blanks.
// Tiny alphabets make occurrences overlap within and across patterns, and
// digests over {0x22, 0x2a, 0xa2, 0xaa, ...} interact with the '*' blanks.
// The logins are learned one at a time, each checked against data made
// before it (as a pending tail is scanned again after a learn) and after:
// some learn a pair again, a hash under another name, or a name or hash
// that shares its start with an earlier one.
TEST(Masker, MatchesThePerPatternRuleOnRandomData) {
  std::mt19937 rng(20240611);
  auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  auto randomCase = [&](std::string s) {
    for (char& c : s)
      if (std::isalpha(uint8_t(c)) && rng() % 2) c = char(c ^ 0x20);
    return s;
  };
  // '\x12' and '\n' differ from '2' and '*' only in the bit that folds
  // letters, as ' ' differs from '\0'.
  const std::string dataAlphabet = std::string("aAbB2*\"\xaa\xa2\xc4\xe4\x12\n ", 14) + '\0';
  for (int trial = 0; trial < 3000; ++trial) {
    auto m = newMasker();
    ReferenceMasker ref;
    std::vector<Secret> learned;
    std::vector<std::string> pieces;
    auto makeData = [&] {
      Bytes data;
      const int parts = pieces.empty() ? 0 : int(rng() % 12);
      for (int k = 0; k < parts; ++k) {
        std::string piece;
        if (rng() % 2) {
          piece = randomCase(pieces[rng() % pieces.size()]);
          if (!piece.empty() && rng() % 4 == 0) piece[rng() % piece.size()] = pick(dataAlphabet);
        } else {
          piece.resize(rng() % 9);
          for (char& c : piece) c = pick(dataAlphabet);
        }
        // Start some pieces inside the previous one.
        size_t at = data.size() - std::min<size_t>(data.size(), rng() % 3 == 0 ? rng() % 8 : 0);
        data.resize(std::max(data.size(), at + piece.size()));
        std::copy(piece.begin(), piece.end(), data.begin() + at);
      }
      return data;
    };
    auto check = [&](const Bytes& data, const char* when) {
      EXPECT_EQ(m->pendingPrefix(data), ref.pendingPrefix(data)) << "trial " << trial << ", " << when;
      Bytes want = data, got = data;
      ref.apply(want);
      m->apply(got);
      ASSERT_EQ(got, want) << "trial " << trial << ", " << when;
    };
    Bytes waiting;
    const int secrets = 1 + int(rng() % 6);
    for (int s = 0; s < secrets; ++s) {
      std::string user(rng() % 10, ' ');
      for (char& c : user) c = pick(std::string_view("abAB2*\0", 7));
      std::string md5(rng() % 8 == 0 ? 31 : 32, ' ');
      const int kind = int(rng() % 3);
      for (size_t i = 0; i < md5.size(); ++i)
        md5[i] = kind == 0 ? pick("2aA") : kind == 1 ? pick("2abgA") : "2a"[i % 2];
      if (kind == 2) md5[rng() % md5.size()] = pick("2ab");  // mostly '*' bytes
      if (!learned.empty()) {
        const Secret& old = learned[rng() % learned.size()];
        switch (rng() % 6) {
          case 0: user = old.user, md5 = old.md5; break;
          case 1: md5 = old.md5; break;
          case 2: user = old.user + user.substr(0, rng() % 3); break;
          case 3: user = old.user.substr(0, rng() % (old.user.size() + 1)); break;
          case 4: md5 = old.md5.substr(0, rng() % 32) + md5.substr(std::min(md5.size(), old.md5.size())); break;
          default: break;
        }
      }
      m->learn(user, md5);
      ref.add(user, md5);
      learned.push_back({user, md5});

      pieces.clear();
      for (const auto& l : learned) pieces.insert(pieces.end(), {l.user, l.md5});
      const size_t texts = pieces.size();
      for (const auto& d : ref.exact) pieces.push_back(S(d));
      // Digests with a name written over some of their bytes: blanking the
      // name can complete a digest made mostly of '*'.
      for (const auto& d : ref.exact)
        for (size_t k = 0; k < texts; k += 2)
          if (pieces[k].size() <= d.size()) {
            std::string spliced = S(d);
            spliced.replace(rng() % (d.size() - pieces[k].size() + 1), pieces[k].size(), pieces[k]);
            pieces.push_back(spliced);
          }

      check(waiting, "made before the last learn");
      waiting = makeData();
      check(waiting, "made after the last learn");
    }
  }
}

// Fifty logins whose names share their first eight letters and whose
// hashes and digests are mostly zeros: the patterns differ only near their
// ends, and zero bytes are everywhere in the data.
TEST(Masker, ManyPatternsWithACommonStartMatchThePerPatternRule) {
  std::mt19937 rng(7);
  auto m = newMasker();
  ReferenceMasker ref;
  std::vector<std::string> pieces;
  for (int i = 1; i <= 50; ++i) {
    char user[16], md5[40];
    std::snprintf(user, sizeof user, "player_%04d", i);
    std::snprintf(md5, sizeof md5, "%032x", i * 7919 + 12345);
    m->learn(user, md5);
    ref.add(user, md5);
    pieces.insert(pieces.end(), {user, md5});
  }
  for (const auto& d : ref.exact) pieces.push_back(S(d));
  for (int trial = 0; trial < 300; ++trial) {
    Bytes data;
    for (int k = 0; k < 20; ++k) {
      std::string piece = pieces[rng() % pieces.size()];
      for (char& c : piece)
        if (std::isalpha(uint8_t(c)) && rng() % 2) c = char(c ^ 0x20);
      switch (rng() % 4) {
        case 0: piece.back() ^= 1; break;  // differs only in its last byte
        case 1: piece.resize(rng() % piece.size()); break;
        default: break;
      }
      data.insert(data.end(), piece.begin(), piece.end());
      data.insert(data.end(), rng() % 12, rng() % 2 ? '\0' : ' ');
    }
    EXPECT_EQ(m->pendingPrefix(data), ref.pendingPrefix(data)) << "trial " << trial;
    Bytes want = data, got = data;
    ref.apply(want);
    m->apply(got);
    ASSERT_EQ(got, want) << "trial " << trial;
  }
}

TEST(Masker, PendingPrefixIsTheLongestPossibleStart) {
  auto m = newMasker();
  m->learn("Alice", kHash);
  struct {
    std::string data;
    size_t want;
  } cases[] = {
      {"", 0},
      {"xyz", 0},
      {"hello AL", 2},
      {"hello alic", 4},
      {"hello alice", 0},  // a whole pattern is not a prefix of one
      {"id 0123456789ABCDEF01234", 21},
      {"raw " + S(ByteView(kDigest).first(15)), 15},
      {"raw " + S(ByteView(kDigest).first(3)) + "x", 0},
      {S(ByteView(kDigest).first(1)), 1},
      {"x" + kHash.substr(0, 31), 31},
      {"\x01\x23\x45", 3},
      {"\x01\x23\x65", 0},  // digests compare exactly: 0x45 is 'E', 0x65 'e'
  };
  for (const auto& c : cases) EXPECT_EQ(m->pendingPrefix(B(c.data)), c.want) << c.data;
}

Bytes sealed(std::string_view json) {
  auto b = protect(B(json));
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

TEST(Masker, LearnPersistsNewPairsOnly) {
  test::TempDir dir;
  const auto path = dir / "mask.bin";
  auto m = openMasker(path);
  EXPECT_FALSE(m->known());
  m->learn("Alice", kHash);
  auto plain = unprotect(test::readFile(path));
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(S(*plain), R"([{"m":")" + kHash + R"(","u":"Alice"}])");

  // The same pair again changes nothing and writes nothing.
  std::filesystem::remove(path);
  m->learn("Alice", kHash);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The hash in the other letter case is a new entry.
  std::string lower = kHash;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  m->learn("Alice", lower);
  plain = unprotect(test::readFile(path));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(S(*plain), R"([{"m":")" + kHash + R"(","u":"Alice"},{"m":")" + lower + R"(","u":"Alice"}])");

  // A restart knows both and blanks from the first byte.
  auto again = openMasker(path);
  EXPECT_TRUE(again->known());
  EXPECT_EQ(again->holdback(), 31u);
  EXPECT_EQ(masked(*again, "ALICE:" + S(kDigest)), "*****:" + std::string(16, '*'));
}

TEST(Masker, LoadAcceptsMissingAndExtraMembers) {
  test::TempDir dir;
  const auto path = dir / "mask.bin";
  test::writeFile(path, sealed(R"([{"u":"carol","x":7},{"m":")" + kHash + R"("},{"u":"carol"}])"));
  auto m = openMasker(path);
  EXPECT_TRUE(m->known());
  EXPECT_EQ(masked(*m, "Carol " + kHash), "***** " + std::string(32, '*'));
}

TEST(Masker, DamagedFileGivesAnEmptyMasker) {
  test::TempDir dir;
  Bytes good = sealed(R"([{"u":"carol","m":")" + kHash + R"("}])");
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x40;
  struct {
    const char* name;
    std::optional<Bytes> content;  // nothing: no file at all
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", Bytes{}},
      {"foreign", B("not protected by us, just bytes of some other program")},
      {"damaged", flipped},
      {"truncated", Bytes(good.begin(), good.end() - 5)},
      {"not json", sealed("hello")},
      {"cut json", sealed(R"([{"u":"carol")")},
      {"invalid utf-8", sealed("[{\"u\":\"\xff\xfe\"}]")},
      {"object", sealed(R"({"u":"carol"})")},
      {"string", sealed(R"("carol")")},
      {"element not object", sealed(R"([{"u":"carol"},1])")},
      {"u not string", sealed(R"([{"u":5}])")},
      {"m not string", sealed(R"([{"u":"carol","m":[1]}])")},
      {"m null", sealed(R"([{"u":"carol","m":null}])")},
  };
  for (const auto& c : cases) {
    const auto path = dir / (std::string(c.name) + ".bin");
    if (c.content) test::writeFile(path, *c.content);
    auto m = openMasker(path);
    EXPECT_FALSE(m->known()) << c.name;
    EXPECT_EQ(masked(*m, "carol"), "carol") << c.name;
  }
  // A directory where the file should be.
  std::filesystem::create_directory(dir / "dir.bin");
  EXPECT_FALSE(openMasker(dir / "dir.bin")->known());
}

TEST(Masker, UnwritableFileStillBlanks) {
  test::TempDir dir;
  auto m = openMasker(dir / "missing-dir" / "mask.bin");
  m->learn("Alice", kHash);
  EXPECT_EQ(masked(*m, "alice"), "*****");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

// ---- login gate ----

// A login structure: 12 header bytes, the name field, the hash, 4 more.
Bytes loginBytes(std::string_view user, std::string_view hash, std::string_view prefix = "") {
  Bytes b = B(prefix);
  for (int i = 0; i < 12; ++i) b.push_back(uint8_t(0xf0 + i));
  Bytes field(32, 0);
  std::copy(user.begin(), user.end(), field.begin());
  b.insert(b.end(), field.begin(), field.end());
  b.insert(b.end(), hash.begin(), hash.end());
  for (uint8_t c : {'t', 'a', 'i', 'l'}) b.push_back(c);
  return b;
}

TEST(LoginGate, ParseLoginFieldRules) {
  auto withField = [](std::string field) {
    Bytes b = loginBytes("", kHash);
    std::copy(field.begin(), field.end(), b.begin() + 12);
    return b;
  };
  const std::string full32 = "abcdefghijklmnopqrstuvwxyz012345";
  const Bytes whole = loginBytes("Alice", kHash);
  struct {
    const char* name;
    Bytes in;
    std::optional<std::string> user;
  } cases[] = {
      {"plain", loginBytes("Alice", kHash), "Alice"},
      {"32 printable, no zero", withField(full32), full32},
      {"all printable edges", withField("!~"), "!~"},
      {"starts with zero", withField(std::string("\0abc", 4)), std::nullopt},
      {"space", withField("al ice"), std::nullopt},
      {"0x7f", withField("al\x7f"), std::nullopt},
      {"high byte", withField("al\xe4"), std::nullopt},
      {"byte after the zero", withField(std::string("al\0x", 4)), std::nullopt},
      {"non-hex hash", loginBytes("Alice", "0123456789abcdef0123456789abcdeX"), std::nullopt},
      {"75 bytes", Bytes(whole.begin(), whole.begin() + 75), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseLogin(c.in);
    ASSERT_EQ(got.has_value(), c.user.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->user, *c.user) << c.name;
      EXPECT_EQ(got->md5, kHash) << c.name;  // letter case kept
    }
  }
}

// Exact-size heap copies: a read past the end is a heap overflow that the
// sanitizers and valgrind report.
TEST(LoginGate, EveryLengthStaysInsideTheBytes) {
  const Bytes msg = loginBytes("Alice", kHash, "MSG0");  // 84 bytes
  for (uint16_t port : {47300, 48000}) {
    for (size_t len = 0; len <= msg.size(); ++len) {
      std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
      std::memcpy(buf.get(), msg.data(), len);
      std::span<uint8_t> view(buf.get(), len);
      (void)parseLogin(view);
      if (len >= 4) (void)parseLogin(view.subspan(4));

      auto mask = newMasker();
      Stats stats;
      auto g = newLoginGate(port, *mask, stats);
      const bool go = g->decide(view, false, Timestamp{});
      // On 47300 the structure follows "MSG0": 80 bytes decide. On 48000 it
      // is read at 0 and fails at 76 (its name field starts with 0xf8).
      const size_t needed = port == 47300 ? 80 : 76;
      EXPECT_EQ(go, len >= needed) << port << " " << len;
      EXPECT_EQ(mask->known(), port == 47300 && len >= 80) << port << " " << len;
      if (go) g->apply(view);
    }
  }
}

struct GateFixture : ::testing::Test {
  std::unique_ptr<Masker> mask = newMasker();
  Stats stats;
  Timestamp t0 = Timestamp(std::chrono::seconds(1740848645));
  std::map<std::string, int64_t> logins() { return stats.snapshot().logins; }
};

TEST_F(GateFixture, RecognisesLoginAfterMsg0On47300) {
  auto g = newLoginGate(47300, *mask, stats);
  Bytes p = loginBytes("Alice", kHash, "MSG0");
  const std::string more = " then alice and " + kHash;
  p.insert(p.end(), more.begin(), more.end());
  const Bytes before = p;

  ASSERT_TRUE(g->decide(p, false, t0));
  EXPECT_EQ(g->state, LoginGate::pass);
  EXPECT_EQ(g->structOff, 4);
  EXPECT_TRUE(mask->known());
  g->apply(p);
  EXPECT_EQ(g->structOff, -1);
  EXPECT_TRUE(std::equal(p.begin(), p.begin() + 16, before.begin()));
  EXPECT_EQ(S(ByteView(p).subspan(16, 64)), std::string(64, '*'));
  mask->apply(p);
  EXPECT_EQ(S(ByteView(p).subspan(80)), "tail then ***** and " + std::string(32, '*'));

  // Once decided the gate lets later releases through unchanged.
  Bytes later = B("ALICE");
  EXPECT_TRUE(g->decide(later, false, t0 + 1h));
  g->apply(later);
  EXPECT_EQ(S(later), "ALICE");
  EXPECT_EQ(logins(), (std::map<std::string, int64_t>{{"recognized", 1}}));
}

TEST_F(GateFixture, Msg0IsAPrefixOnlyOn47300) {
  auto g = newLoginGate(48000, *mask, stats);
  Bytes p = loginBytes("Alice", kHash, "MSG0");
  ASSERT_TRUE(g->decide(p, false, t0));
  EXPECT_EQ(g->state, LoginGate::zero);
  EXPECT_FALSE(mask->known());
  g->apply(p);
  EXPECT_EQ(p, Bytes(p.size(), 0));
  EXPECT_EQ(logins(), (std::map<std::string, int64_t>{{"unknown, zeroed", 1}}));

  // The same bytes without the prefix are a login on 48000 too.
  auto h = newLoginGate(48000, *mask, stats);
  EXPECT_TRUE(h->decide(loginBytes("Alice", kHash), false, t0));
  EXPECT_EQ(h->structOff, 0);
}

TEST_F(GateFixture, ShortBeginningSettlesAfterThreeSecondsOrOnClose) {
  const Bytes fifty(50, 'q');
  for (bool known : {false, true}) {
    auto m = newMasker();
    if (known) m->learn("qqqqq", "");
    auto g = newLoginGate(47300, *m, stats);
    EXPECT_FALSE(g->decide(fifty, false, t0));
    EXPECT_FALSE(g->decide(fifty, true, t0 + 250ms));
    EXPECT_FALSE(g->decide(fifty, true, t0 + 2999ms));
    EXPECT_FALSE(g->decide(fifty, false, t0 + 5s));  // only a final release settles
    ASSERT_TRUE(g->decide(fifty, true, t0 + 3s));
    Bytes p = fifty;
    g->apply(p);
    m->apply(p);
    EXPECT_EQ(p, known ? Bytes(50, '*') : Bytes(50, 0)) << known;

    auto closing = newLoginGate(48000, *m, stats);
    EXPECT_FALSE(closing->decide(fifty, false, t0));
    closing->close();
    EXPECT_FALSE(closing->decide(fifty, false, t0));
    EXPECT_TRUE(closing->decide(fifty, true, t0));
    EXPECT_EQ(closing->state, known ? LoginGate::pass : LoginGate::zero);
  }
  EXPECT_EQ(logins(), (std::map<std::string, int64_t>{{"unknown, zeroed", 2}, {"other, masked", 2}}));
}

TEST_F(GateFixture, TwoLetterNameIsBlankedOnlyInsideTheStructure) {
  auto g = newLoginGate(48000, *mask, stats);
  Bytes p = loginBytes("Bo", kHash);
  const std::string more = " Bo";
  p.insert(p.end(), more.begin(), more.end());
  ASSERT_TRUE(g->decide(p, false, t0));
  g->apply(p);
  mask->apply(p);
  EXPECT_EQ(S(ByteView(p).subspan(12, 64)), std::string(64, '*'));
  EXPECT_EQ(S(ByteView(p).subspan(76)), "tail Bo");
}

TEST_F(GateFixture, DecisionIsFinalUntilReset) {
  auto g = newLoginGate(47300, *mask, stats);
  Bytes junk(100, 'j');
  ASSERT_TRUE(g->decide(junk, false, t0));
  EXPECT_EQ(g->state, LoginGate::zero);
  // Credentials learned elsewhere do not undo the zeroing.
  mask->learn("Alice", kHash);
  Bytes p = loginBytes("Alice", kHash);
  EXPECT_TRUE(g->decide(p, false, t0));
  g->apply(p);
  EXPECT_EQ(p, Bytes(p.size(), 0));

  // A restart of the connection decides afresh.
  g->close();
  g->reset();
  EXPECT_EQ(g->state, LoginGate::undecided);
  EXPECT_FALSE(g->closed);
  EXPECT_FALSE(g->first.has_value());
  EXPECT_FALSE(g->decide(Bytes(10, 'x'), true, t0 + 10s));  // first is now t0+10s
  p = loginBytes("Bob", kHash);
  ASSERT_TRUE(g->decide(p, false, t0 + 11s));
  EXPECT_EQ(g->structOff, 0);
  EXPECT_EQ(logins(), (std::map<std::string, int64_t>{{"unknown, zeroed", 1}, {"recognized", 1}}));
}

}  // namespace
}  // namespace companion
