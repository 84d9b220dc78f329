#include "spool/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "capturelog.h"
#include "testutil.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A block as the recorder makes them: a zlib header, then bytes that tell
// the block's number and variant apart.
Bytes zblock(uint64_t seq, size_t n, uint8_t variant = 0) {
  Bytes b(n);
  b[0] = 0x78;
  b[1] = 0x01;
  for (size_t i = 2; i < n; ++i) b[i] = uint8_t(seq * 31 + i + variant * 101);
  return b;
}

Bytes header(uint64_t seq, uint32_t n) {
  Bytes h(12);
  putLe32(h.data(), uint32_t(seq));
  putLe32(h.data() + 4, uint32_t(seq >> 32));
  putLe32(h.data() + 8, n);
  return h;
}

Bytes record(uint64_t seq, const Bytes& block) {
  Bytes r = header(seq, uint32_t(block.size()));
  r.insert(r.end(), block.begin(), block.end());
  return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string fileName(uint64_t seq) { return fmt::format("{:020d}.spl", seq); }

// Name and size of every file in dir.
std::map<std::string, uintmax_t> filesIn(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = e.file_size();
  return out;
}

// Every block After hands out, from the start.
std::vector<SpoolBlock> readAll(Spool& s) {
  std::vector<SpoolBlock> out;
  for (uint64_t pos = 0;;) {
    auto b = s.after(pos);
    if (!b) return out;
    pos = b->seq;
    out.push_back(std::move(*b));
  }
}

std::vector<uint64_t> seqs(const std::vector<SpoolBlock>& blocks) {
  std::vector<uint64_t> out;
  for (const auto& b : blocks) out.push_back(b.seq);
  return out;
}

std::unique_ptr<Spool> open(const fs::path& dir, uint64_t start = 1, int64_t rotate = kSpoolRotateSize,
                            int64_t cap = kSpoolCap) {
  auto s = openSpool(dir, start, SpoolOptions{rotate, cap, nullptr});
  EXPECT_TRUE(s) << s.error().text;
  return s ? std::move(*s) : nullptr;
}

TEST(Spool, FirstAppendInFreshDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "data" / "spool";  // parents are created too
  auto s = open(dir);
  EXPECT_EQ(s->first(), 1u);
  EXPECT_EQ(s->next(), 1u);
  EXPECT_FALSE(s->after(0));

  const Bytes b = zblock(1, 40);
  ASSERT_EQ(s->append(b), 1u);
  EXPECT_EQ(readFile(dir / fileName(1)), record(1, b));
  EXPECT_EQ(s->first(), 1u);
  EXPECT_EQ(s->next(), 2u);
  EXPECT_EQ(s->backlog(), 40);
  auto got = s->after(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 1u);
  EXPECT_EQ(got->bytes, b);
}

TEST(Spool, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  writeFile(tmp / "taken", Bytes{1});
  auto s = openSpool(tmp / "taken", 1);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, testing::HasSubstr("taken"));
}

TEST(Spool, RefusesBlocksTheScanWouldCutOff) {
  TempDir tmp;
  auto s = open(tmp.path());
  for (const Bytes& bad : {Bytes{}, Bytes{0x78}, Bytes{0x1f, 0x8b, 0, 0}, Bytes{0x78, 0x9c, 0, 0}})
    EXPECT_FALSE(s->append(bad)) << bad.size();
  EXPECT_FALSE(s->append(zblock(1, kSpoolMaxBlock + 1)));
  EXPECT_EQ(s->next(), 1u);
  EXPECT_EQ(s->append(zblock(1, 2)), 1u);
  // What the recorder cuts: a zlib stream at the fastest level.
  const Bytes plain(1000, 'x');
  Bytes z(compressBound(uLong(plain.size())));
  uLongf n = uLongf(z.size());
  ASSERT_EQ(compress2(z.data(), &n, plain.data(), uLong(plain.size()), 1), Z_OK);
  z.resize(n);
  EXPECT_EQ(s->append(z), 2u);
}

TEST(Spool, AfterByNumber) {
  TempDir tmp;
  auto s = open(tmp.path(), 17);
  for (uint64_t seq = 17; seq < 17 + 5; ++seq) ASSERT_EQ(s->append(zblock(seq, 30)), seq);
  struct Case {
    uint64_t after;
    std::optional<uint64_t> want;
  };
  for (auto c : {Case{0, 17}, Case{17, 18}, Case{20, 21}, Case{21, std::nullopt}, Case{1000, std::nullopt}}) {
    auto b = s->after(c.after);
    ASSERT_EQ(b.has_value(), c.want.has_value()) << c.after;
    if (!b) continue;
    EXPECT_EQ(b->seq, *c.want);
    EXPECT_EQ(b->bytes, zblock(*c.want, 30));
  }
}

TEST(Spool, RotatesAfterTheBlockThatCrossesTheLimit) {
  TempDir tmp;
  // Records of 12 + 100 bytes against a limit of 300: the third crosses it.
  {
    auto s = open(tmp.path(), 1, 300);
    for (uint64_t seq = 1; seq <= 7; ++seq) ASSERT_EQ(s->append(zblock(seq, 100)), seq);
  }
  const std::map<std::string, uintmax_t> want{{fileName(1), 336}, {fileName(4), 336}, {fileName(7), 112}};
  EXPECT_EQ(filesIn(tmp.path()), want);

  // After a restart the first block goes into a new file, though the last
  // one has room.
  auto s = open(tmp.path(), 1, 300);
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(s->append(zblock(8, 100)), 8u);
  EXPECT_EQ(filesIn(tmp.path()).count(fileName(8)), 1u);
  EXPECT_EQ(filesIn(tmp.path())[fileName(7)], 112u);
}

// Writes files holding blocks 1..29 and 30..40, the last one ending in a
// record cut short, as a crash leaves them.
void writeForty(const fs::path& dir) {
  Bytes a, b;
  for (uint64_t seq = 1; seq <= 29; ++seq) a = cat({a, record(seq, zblock(seq, 50))});
  for (uint64_t seq = 30; seq <= 40; ++seq) b = cat({b, record(seq, zblock(seq, 50))});
  Bytes torn = record(41, zblock(41, 50));
  torn.resize(30);
  writeFile(dir / fileName(1), a);
  writeFile(dir / fileName(30), cat({b, torn}));
}

TEST(Spool, RestartAfterCrashContinuesInNewFile) {
  TempDir tmp;
  writeForty(tmp.path());
  auto s = open(tmp.path());
  EXPECT_EQ(filesIn(tmp.path())[fileName(30)], 11u * 62);
  EXPECT_EQ(s->next(), 41u);
  EXPECT_EQ(s->first(), 1u);
  EXPECT_EQ(s->backlog(), 40 * 50);
  ASSERT_EQ(s->append(zblock(41, 50)), 41u);
  EXPECT_EQ(readFile(tmp / fileName(41)), record(41, zblock(41, 50)));
}

TEST(Spool, AckDropsCoveredFilesButKeepsTheOneBeingFilled) {
  TempDir tmp;
  writeForty(tmp.path());
  auto s = open(tmp.path(), 1, 3 * 62);  // 41.spl is full after three blocks of 50
  ASSERT_EQ(s->append(zblock(41, 50)), 41u);

  s->ack(40);
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(41), 62}}));
  EXPECT_EQ(s->first(), 41u);
  EXPECT_EQ(s->backlog(), 50);
  EXPECT_EQ(s->after(0)->seq, 41u);

  s->ack(41);  // all of 41.spl acknowledged, but below the limit: it stays and is appended to
  EXPECT_EQ(s->first(), 42u);
  EXPECT_EQ(s->backlog(), 0);
  ASSERT_EQ(s->append(zblock(42, 50)), 42u);
  ASSERT_EQ(s->append(zblock(43, 50)), 43u);
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(41), 3 * 62}}));

  s->ack(42);  // not all of it
  EXPECT_EQ(filesIn(tmp.path()).size(), 1u);
  s->ack(43);  // all of it, and full: closed and deleted, an empty 44.spl keeps the numbering
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(44), 0}}));
  EXPECT_FALSE(s->after(0));
  EXPECT_EQ(s->first(), 44u);
  ASSERT_EQ(s->append(zblock(44, 50)), 44u);
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(44), 62}}));

  // An acknowledgement never lowers the mark.
  s->ack(10);
  EXPECT_EQ(s->first(), 44u);
  s->ack(43);
  EXPECT_EQ(s->backlog(), 50);
}

// A stop while the spool holds no block, after its last file was drained
// and dropped: the next start goes on with the numbers after the drained
// ones, or the service, which holds those, would be told they are done.
TEST(Spool, NumberingSurvivesAStopWithNoBlockHeld) {
  TempDir tmp;
  auto s = open(tmp.path(), 1, 2 * 62);
  for (uint64_t seq = 1; seq <= 2; ++seq) ASSERT_EQ(s->append(zblock(seq, 50)), seq);
  s->ack(2);
  EXPECT_FALSE(s->after(0));
  s.reset();
  for (int restart = 0; restart < 2; ++restart) {  // also twice without a block in between
    s = open(tmp.path(), 1, 2 * 62);
    EXPECT_EQ(s->next(), 3u);
    EXPECT_EQ(s->first(), 3u);
    s.reset();
  }
  s = open(tmp.path(), 1, 2 * 62);
  s->ack(2);  // the service's welcome wants 3
  ASSERT_EQ(s->append(zblock(3, 50)), 3u);
  EXPECT_EQ(s->after(2)->seq, 3u);
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(3), 62}}));
}

TEST(Spool, NumbersNeverWrap) {
  TempDir tmp;
  auto s = open(tmp.path(), kSpoolLastSeq);
  ASSERT_EQ(s->append(zblock(1, 50)), kSpoolLastSeq);
  auto r = s->append(zblock(2, 50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no sequence numbers left");
  EXPECT_EQ(s->next(), kSpoolLastSeq + 1);
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{kSpoolLastSeq}));
}

TEST(Spool, CapDropsTheOldestFileUnacknowledged) {
  test::CaptureLog log;
  TempDir tmp;
  // Blocks of 64 KiB, four to a file of 256 KiB, a cap of 1 MiB: the
  // sixteenth block makes four files of 262192 bytes, over the cap.
  auto s = open(tmp.path(), 1, 256 << 10, 1 << 20);
  for (uint64_t seq = 1; seq <= 15; ++seq) ASSERT_EQ(s->append(zblock(seq, 64 << 10)), seq);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(s->first(), 1u);
  ASSERT_EQ(s->append(zblock(16, 64 << 10)), 16u);

  EXPECT_THAT(log.text(), testing::EndsWith(" spool over 1 MB: dropped 00000000000000000001.spl\n"));
  EXPECT_EQ(filesIn(tmp.path()).count(fileName(1)), 0u);
  EXPECT_EQ(filesIn(tmp.path()).size(), 3u);
  EXPECT_EQ(s->first(), 5u);
  EXPECT_EQ(s->after(0)->seq, 5u);
  EXPECT_EQ(s->backlog(), 12 * (64 << 10));
}

TEST(Spool, AppendsPostOneCoalescedNotification) {
  TempDir tmp;
  auto s = open(tmp.path());
  EXPECT_FALSE(s->notify().take());
  for (uint64_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(s->append(zblock(seq, 10)));
  EXPECT_TRUE(s->notify().take());
  EXPECT_FALSE(s->notify().take());
}

// What the start-up scan keeps of files that a crash, a power loss or
// something else left behind.
TEST(SpoolScan, KeepsOnlyWholeRecordsThisProgramCouldHaveWritten) {
  const Bytes r1 = record(1, zblock(1, 40)), r2 = record(2, zblock(2, 40)), r3 = record(3, zblock(3, 40));
  Bytes garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 7919 >> 3);
  const Bytes oversized = cat({r1, header(2, kSpoolMaxBlock + 1), Bytes{0x78, 0x01}});
  const size_t oversizedLen = r1.size() + 12 + kSpoolMaxBlock + 1;
  Bytes notZlib = zblock(2, 40);
  notZlib[0] = 0x1f;
  notZlib[1] = 0x8b;
  const Bytes r3ofB = record(3, zblock(3, 40, 1));

  struct Case {
    const char* name;
    std::map<std::string, Bytes> files;  // as found at start
    std::map<std::string, size_t> kept;  // file sizes after the scan
    std::vector<uint64_t> blocks;
    uint64_t next;
    uint8_t variantOf3 = 0;  // which of two different blocks 3 should be read back
    size_t extendTo = 0;     // the first file is made this long (zeros, sparse where possible)
  };
  const std::vector<Case> cases = {
      {"whole records", {{fileName(1), cat({r1, r2, r3})}}, {{fileName(1), 3 * 52}}, {1, 2, 3}, 4},
      {"torn header", {{fileName(1), cat({r1, r2, Bytes(r3.begin(), r3.begin() + 5)})}},
       {{fileName(1), 2 * 52}}, {1, 2}, 3},
      {"torn block", {{fileName(1), cat({r1, Bytes(r2.begin(), r2.end() - 3)})}}, {{fileName(1), 52}}, {1}, 2},
      {"zero-filled tail", {{fileName(1), cat({r1, r2, Bytes(4096, 0)})}}, {{fileName(1), 2 * 52}}, {1, 2}, 3},
      {"garbage tail", {{fileName(1), cat({r1, garbage})}}, {{fileName(1), 52}}, {1}, 2},
      {"number out of turn", {{fileName(1), cat({r1, record(7, zblock(7, 40))})}}, {{fileName(1), 52}}, {1}, 2},
      {"block not zlib", {{fileName(1), cat({r1, record(2, notZlib), r3})}}, {{fileName(1), 52}}, {1}, 2},
      {"length beyond bound", {{fileName(1), oversized}}, {{fileName(1), 52}}, {1}, 2, 0, oversizedLen},
      // The file's name still tells how far the numbering went.
      {"first number not the name", {{fileName(5), cat({record(6, zblock(6, 40))})}}, {{fileName(5), 0}}, {}, 5},
      {"partial header only", {{fileName(1), Bytes(r1.begin(), r1.begin() + 7)}}, {}, {}, 1},
      {"header and part of a block", {{fileName(1), Bytes(r1.begin(), r1.end() - 1)}}, {}, {}, 1},
      {"zeros only", {{fileName(1), Bytes(512, 0)}}, {}, {}, 1},
      // A write reported failed reached the disk anyway, and its number
      // went to the next file: the next file's block stands.
      {"overlapping files", {{fileName(1), cat({r1, r2, r3})}, {fileName(3), cat({r3ofB, record(4, zblock(4, 40))})}},
       {{fileName(1), 2 * 52}, {fileName(3), 2 * 52}}, {1, 2, 3, 4}, 5, 1},
      {"gap between files", {{fileName(1), r1}, {fileName(9), record(9, zblock(9, 40))}},
       {{fileName(1), 52}, {fileName(9), 52}}, {1, 9}, 10},
      // Where the numbering stood when the last file was drained.
      {"empty last file", {{fileName(1), r1}, {fileName(9), Bytes(5, 0)}}, {{fileName(1), 52}, {fileName(9), 0}},
       {1}, 9},
      {"empty file below the blocks", {{fileName(1), Bytes{}}, {fileName(2), r2}}, {{fileName(2), 52}}, {2}, 3},
      {"no room after the number", {{fileName(1), cat({r1, r2, r3})}, {fileName(~uint64_t(0)), record(~uint64_t(0), zblock(4, 40))}},
       {{fileName(1), 3 * 52}}, {1, 2, 3}, 4},
      {"number above the limit", {{fileName(kSpoolScanLimit + 1), record(kSpoolScanLimit + 1, zblock(1, 40))}}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& [name, bytes] : c.files) writeFile(tmp / name, bytes);
    if (c.extendTo) fs::resize_file(tmp / c.files.begin()->first, c.extendTo);

    auto s = open(tmp.path());
    std::map<std::string, uintmax_t> kept(c.kept.begin(), c.kept.end());
    EXPECT_EQ(filesIn(tmp.path()), kept);
    const auto blocks = readAll(*s);
    EXPECT_EQ(seqs(blocks), c.blocks);
    for (const auto& b : blocks) EXPECT_EQ(b.bytes, zblock(b.seq, 40, b.seq == 3 ? c.variantOf3 : 0));
    EXPECT_EQ(s->next(), c.next);
  }
}

TEST(SpoolScan, StartNumberOnlyRaisesNext) {
  TempDir tmp;
  writeFile(tmp / fileName(1), record(1, zblock(1, 40)));
  EXPECT_EQ(open(tmp.path(), 100)->next(), 100u);
  EXPECT_EQ(open(tmp.path(), 0)->next(), 2u);
}

// Passes everything through to the disk, except the faults a test arms.
class FaultFiles : public SpoolFiles {
 public:
  std::optional<size_t> shortWrite;  // the next writes keep this many bytes in all, then fail
  bool failSync = false;             // the next sync fails, after the bytes were written
  bool failOpen = false;             // the next openAppend fails
  bool failTruncate = false;         // truncates fail while set
  std::optional<int64_t> room;       // bytes the disk still takes; beyond them writes fail
  std::set<std::string> unreadable;  // names of files that cannot be opened for reading
  std::function<void()> beforeRemove;  // runs in remove, before the file is deleted

  Result<std::unique_ptr<AppendFile>> openAppend(const fs::path& path) override {
    if (std::exchange(failOpen, false)) return fail("open: injected");
    auto f = disk_->openAppend(path);
    if (!f) return f;
    return std::make_unique<File>(*this, std::move(*f));
  }
  Result<std::unique_ptr<ReadableFile>> openRead(const fs::path& path) override {
    if (unreadable.contains(path.filename().string())) return fail("open: permission denied");
    return disk_->openRead(path);
  }
  Status truncate(const fs::path& path, int64_t size) override {
    if (failTruncate) return fail("truncate: injected");
    return disk_->truncate(path, size);
  }
  Status remove(const fs::path& path) override {
    if (beforeRemove) beforeRemove();
    return disk_->remove(path);
  }

 private:
  struct File : AppendFile {
    File(FaultFiles& ff, std::unique_ptr<AppendFile> f) : ff(ff), f(std::move(f)) {}
    Status write(ByteView bytes) override {
      std::optional<size_t> keep;
      const char* why = "write: injected";
      if (ff.shortWrite && *ff.shortWrite < bytes.size())
        keep = std::exchange(ff.shortWrite, std::nullopt);
      else if (ff.shortWrite)
        *ff.shortWrite -= bytes.size();
      if (ff.room && int64_t(bytes.size()) > *ff.room) {
        keep = size_t(*ff.room);
        why = "write: no space left on device";
      }
      if (!keep) {
        if (ff.room) *ff.room -= int64_t(bytes.size());
        return f->write(bytes);
      }
      if (*keep > 0)
        if (auto st = f->write(bytes.first(*keep)); !st) return st;
      if (ff.room) *ff.room -= int64_t(*keep);
      return fail(why);
    }
    Status sync() override {
      if (std::exchange(ff.failSync, false)) return fail("sync: injected");
      return f->sync();
    }
    Result<int64_t> size() override { return f->size(); }
    FaultFiles& ff;
    std::unique_ptr<AppendFile> f;
  };
  std::unique_ptr<SpoolFiles> disk_ = newDiskFiles();
};

// Checks that the spool hands out exactly the blocks 1.. that were
// appended successfully, now and after a restart.
void expectBlocks(Spool& s, const fs::path& dir, const std::vector<Bytes>& want) {
  auto check = [&](Spool& sp) {
    const auto got = readAll(sp);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, i + 1);
      EXPECT_EQ(got[i].bytes, want[i]) << "block " << i + 1;
    }
    EXPECT_EQ(sp.next(), want.size() + 1);
  };
  check(s);
  auto again = open(dir);
  check(*again);
}

TEST(SpoolFaults, FailedAppendIsAnErrorAndTheNextOneSucceeds) {
  // Files are full after two records of 112 bytes. So the fault hits the
  // first write to a new file after 0 or 2 blocks, and a file holding a
  // block after 1.
  const int64_t rotate = 224;
  struct Fault {
    const char* name;
    void (*arm)(FaultFiles&);
    std::vector<int> after;
  };
  const Fault faults[] = {
      {"nothing written", [](FaultFiles& f) { f.shortWrite = 0; }, {0, 1, 2}},
      {"part of the header", [](FaultFiles& f) { f.shortWrite = 5; }, {0, 1, 2}},
      {"part of the block", [](FaultFiles& f) { f.shortWrite = 30; }, {0, 1, 2}},
      {"sync fails", [](FaultFiles& f) { f.failSync = true; }, {0, 1, 2}},
      // The whole record stays on disk under a number that goes to the next block.
      {"sync fails, no cut", [](FaultFiles& f) { f.failSync = f.failTruncate = true; }, {0, 1, 2}},
      {"open fails", [](FaultFiles& f) { f.failOpen = true; }, {0, 2}},
  };
  for (const Fault& fault : faults) {
    for (int before : fault.after) {
      SCOPED_TRACE(fmt::format("{}, after {} blocks", fault.name, before));
      TempDir tmp;
      auto files = std::make_unique<FaultFiles>();
      FaultFiles& ff = *files;
      auto s = std::move(*openSpool(tmp.path(), 1, SpoolOptions{rotate, kSpoolCap, std::move(files)}));
      std::vector<Bytes> ok;
      for (int i = 1; i <= before; ++i) {
        ok.push_back(zblock(i, 100));
        ASSERT_EQ(s->append(ok.back()), uint64_t(i));
      }
      fault.arm(ff);
      auto failed = s->append(zblock(before + 1, 100, 7));
      ASSERT_FALSE(failed);
      EXPECT_THAT(failed.error().text, testing::HasSubstr("injected"));
      ff.failTruncate = false;
      EXPECT_EQ(s->next(), uint64_t(before + 1));

      for (int i = before + 1; i <= before + 3; ++i) {
        ok.push_back(zblock(i, 100));
        ASSERT_EQ(s->append(ok.back()), uint64_t(i));
      }
      expectBlocks(*s, tmp.path(), ok);
    }
  }
}

TEST(SpoolFaults, FullDiskUntilSpaceReturns) {
  TempDir tmp;
  auto files = std::make_unique<FaultFiles>();
  FaultFiles& ff = *files;
  auto s = std::move(*openSpool(tmp.path(), 1, SpoolOptions{kSpoolRotateSize, kSpoolCap, std::move(files)}));
  std::vector<Bytes> ok{zblock(1, 100)};
  ASSERT_EQ(s->append(ok[0]), 1u);
  ff.room = 150;  // one more record fits, the next only in part, then nothing
  ok.push_back(zblock(2, 100));
  ASSERT_EQ(s->append(ok[1]), 2u);
  for (int i = 0; i < 3; ++i) {
    auto r = s->append(zblock(3, 100, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "write: no space left on device");
  }
  EXPECT_EQ(s->backlog(), 200);
  ff.room.reset();
  ok.push_back(zblock(3, 100));
  ASSERT_EQ(s->append(ok[2]), 3u);
  expectBlocks(*s, tmp.path(), ok);
}

// A full disk: the failed append closes the current file, so that what is
// acknowledged in it can go and make room.
TEST(SpoolFaults, FullDiskFreesWhatIsAcknowledged) {
  TempDir tmp;
  auto files = std::make_unique<FaultFiles>();
  FaultFiles& ff = *files;
  auto s = std::move(*openSpool(tmp.path(), 1, SpoolOptions{kSpoolRotateSize, kSpoolCap, std::move(files)}));
  ASSERT_EQ(s->append(zblock(1, 100)), 1u);
  ASSERT_EQ(s->append(zblock(2, 100)), 2u);
  s->ack(2);  // the file stays: it is being appended to
  EXPECT_EQ(filesIn(tmp.path()).size(), 1u);
  ff.room = 0;
  ASSERT_FALSE(s->append(zblock(3, 100)));
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(3), 0}}));
  ff.room.reset();
  ASSERT_EQ(s->append(zblock(3, 100)), 3u);
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{3}));
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(3), 112}}));
}

// A file quarantined, made unreadable or deleted behind the spool's back:
// logged once, and the upload goes on with the next readable block.
TEST(SpoolFaults, UnreadableFileIsLoggedAndSkipped) {
  test::CaptureLog log;
  TempDir tmp;
  const SpoolOptions small{2 * 112, kSpoolCap, nullptr};
  auto files = std::make_unique<FaultFiles>();
  FaultFiles& ff = *files;
  auto s = std::move(*openSpool(tmp.path(), 1, SpoolOptions{small.rotateSize, small.cap, std::move(files)}));
  // Files 1, 3, 5 and 7, the last being appended to.
  for (uint64_t seq = 1; seq <= 7; ++seq) ASSERT_EQ(s->append(zblock(seq, 100)), seq);
  ff.unreadable = {fileName(3), fileName(7)};
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{1, 2, 5, 6}));
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{1, 2, 5, 6}));
  ASSERT_EQ(s->append(zblock(8, 100)), 8u);  // into a new file, not into one that cannot be read
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{1, 2, 5, 6, 8}));
  fs::remove(tmp / fileName(5));
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{1, 2, 8}));
  EXPECT_THAT(log.text(), testing::HasSubstr(
                              " spool: cannot read 00000000000000000003.spl (open: permission denied), skipping "
                              "blocks 3 to 4\n"));
  EXPECT_THAT(log.text(), testing::HasSubstr(" spool: cannot read 00000000000000000005.spl ("));
  EXPECT_EQ(std::ranges::count_if(log.messages(),
                                  [](const std::string& m) { return m.starts_with("spool: cannot read"); }),
            3);

  // At the next start the files are left on disk and their numbers stay used.
  auto again = std::make_unique<FaultFiles>();
  again->unreadable = ff.unreadable;
  s.reset();
  s = std::move(*openSpool(tmp.path(), 1, SpoolOptions{small.rotateSize, small.cap, std::move(again)}));
  EXPECT_EQ(seqs(readAll(*s)), (std::vector<uint64_t>{1, 2, 8}));
  EXPECT_GT(s->next(), 9u);
  EXPECT_TRUE(fs::exists(tmp / fileName(7)));
  EXPECT_TRUE(fs::exists(tmp / fileName(3)));
  EXPECT_THAT(log.text(), testing::HasSubstr(" spool: cannot read 00000000000000000003.spl, left on disk: "
                                             "open: permission denied\n"));
}

// Deleting a file the page cache holds takes about a millisecond: the
// spool must not be locked meanwhile, or the upload stalls at every file.
TEST(SpoolConcurrency, FilesAreDeletedWithoutHoldingUpTheSpool) {
  using namespace std::chrono_literals;
  TempDir tmp;
  auto files = std::make_unique<FaultFiles>();
  FaultFiles& ff = *files;
  auto s = openSpool(tmp.path(), 1, SpoolOptions{200, kSpoolCap, std::move(files)});
  ASSERT_TRUE(s);
  for (uint64_t seq = 1; seq <= 6; ++seq) ASSERT_EQ((*s)->append(zblock(seq, 88)), seq);  // 2 blocks a file

  std::promise<void> removing, othersDone;
  std::atomic<bool> othersInTime{false};
  int removes = 0;
  ff.beforeRemove = [&] {
    if (++removes > 1) return;  // the first file only
    removing.set_value();
    othersInTime = othersDone.get_future().wait_for(10s) == std::future_status::ready;
  };
  std::thread acker([&] { (*s)->ack(4); });
  removing.get_future().wait();
  // While the first file is being deleted, every other operation goes on.
  EXPECT_EQ((*s)->after(4)->seq, 5u);
  EXPECT_EQ((*s)->first(), 5u);
  EXPECT_EQ((*s)->append(zblock(7, 88)), 7u);
  othersDone.set_value();
  acker.join();
  EXPECT_TRUE(othersInTime);
  EXPECT_EQ(filesIn(tmp.path()), (std::map<std::string, uintmax_t>{{fileName(5), 200}, {fileName(7), 100}}));
}

// One thread appends, one reads and acknowledges as the uploader does, one
// watches as the diagnose report does: numbers only ever move forward, and
// every block is read back whole, in order, once.
TEST(SpoolConcurrency, AppendReadAckNothingGoesBackwards) {
  TempDir tmp;
  auto s = open(tmp.path(), 1, 2000);  // a new file every 20 blocks, dropped as acknowledged
  constexpr uint64_t kBlocks = 1500;
  std::atomic<bool> done{false};

  std::thread appender([&] {
    for (uint64_t seq = 1; seq <= kBlocks; ++seq) ASSERT_EQ(s->append(zblock(seq, 88)), seq);
  });
  std::thread watcher([&] {
    uint64_t first = 0, next = 0;
    while (!done) {
      const uint64_t f = s->first(), n = s->next();
      EXPECT_GE(f, first);
      EXPECT_GE(n, next);
      EXPECT_GE(s->backlog(), 0);
      first = f;
      next = n;
    }
  });

  uint64_t pos = 0;
  while (pos < kBlocks) {
    auto b = s->after(pos);
    if (!b) {
      s->notify().waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      continue;
    }
    ASSERT_EQ(b->seq, pos + 1);
    ASSERT_EQ(b->bytes, zblock(b->seq, 88));
    pos = b->seq;
    if (pos % 7 == 0) s->ack(pos);
  }
  appender.join();
  s->ack(kBlocks);
  done = true;
  watcher.join();
  EXPECT_EQ(s->backlog(), 0);
  EXPECT_EQ(s->first(), kBlocks + 1);
  EXPECT_LE(filesIn(tmp.path()).size(), 1u);
}

}  // namespace
}  // namespace companion
