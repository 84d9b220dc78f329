#include "spool/spool.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/io.h"
#include "util/log.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHeader = 12;

uint64_t le64(const uint8_t* p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }
void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, uint32_t(v));
  putLe32(p + 4, uint32_t(v >> 32));
}

// What the scan accepts as a block, given its length and first two bytes.
// Append refuses everything else, so the scan never cuts off a record that
// this program wrote.
bool plausibleBlock(uint64_t n, const uint8_t* head) {
  return n >= 2 && n <= kSpoolMaxBlock && head[0] == 0x78 && head[1] == 0x01;
}

fs::path fileFor(const fs::path& dir, uint64_t seq) { return dir / fmt::format("{:020d}.spl", seq); }

// The number in a name made by fileFor, or 0 for any other name and for a
// number above the scan's limit.
uint64_t numberIn(const fs::path& file) {
  const std::string stem = file.stem().string();
  uint64_t n = 0;
  if (stem.size() != 20 || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
  return ec == std::errc() && n <= kSpoolScanLimit ? n : 0;
}

// Creates dir and any missing parents with mode 0700.
Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto st = makeDirs(parent); !st) return st;
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, ec);
    return {};
  }
  if (ec) return fail(fmt::format("mkdir {}: {}", platform::utf8Text(dir), ec.message()));
  return {};
}

}  // namespace

Spool::Spool(fs::path dir, uint64_t next, SpoolOptions opts)
    : dir_(std::move(dir)),
      rotateSize_(opts.rotateSize),
      cap_(opts.cap),
      disk_(opts.files ? std::move(opts.files) : newDiskFiles()),
      next_(next) {}

Result<std::unique_ptr<Spool>> openSpool(const fs::path& dir, uint64_t start, SpoolOptions opts) {
  if (auto st = makeDirs(dir); !st) return std::unexpected(st.error());
  std::unique_ptr<Spool> s(new Spool(dir, start == 0 ? 1 : start, std::move(opts)));
  s->scan();
  return s;
}

void Spool::scan() {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".spl") names.push_back(it->path());
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  struct scanned {
    std::shared_ptr<SpoolFile> file;
    std::vector<BlockRef> blocks;
    int64_t diskSize;
  };
  std::vector<scanned> kept;
  std::vector<fs::path> empty;  // named by fileFor, but without a whole block
  for (const fs::path& name : names) {
    auto in = disk_->openRead(name);
    auto size = in ? (*in)->size() : Result<int64_t>(std::unexpected(in.error()));
    if (!size) {
      // Left alone, and its numbers stay used: a file of n bytes holds at
      // most n / 14 blocks, each at least a header and a zlib header.
      std::error_code sizeEc;
      const auto bytes = fs::file_size(name, sizeEc);
      if (const uint64_t first = numberIn(name); first != 0)
        next_ = std::max(next_, first + (sizeEc ? 0 : bytes / (kHeader + 2)) + 1);
      logf("spool: cannot read {}, left on disk: {}", name.filename().string(), size.error());
      continue;
    }
    scanned s{std::make_shared<SpoolFile>(), {}, *size};
    s.file->name = name;
    s.file->first = numberIn(name);
    int64_t d = 0;
    uint64_t want = s.file->first;  // 0 for a foreign name: no record matches
    bool readError = false;
    for (;;) {
      uint8_t h[kHeader + 2];
      auto got = (*in)->readAt(d, h);
      if (!got) {
        readError = true;
        break;
      }
      if (*got < kHeader) break;
      const uint64_t seq = le64(h);
      const uint32_t n = le32(h + 8);
      if (want == 0 || want > kSpoolScanLimit || seq != want || *size - d - int64_t(kHeader) < int64_t(n)) break;
      if (*got < sizeof h || !plausibleBlock(n, h + kHeader)) break;
      s.blocks.push_back(BlockRef{seq, s.file, d + int64_t(kHeader), n});
      d += int64_t(kHeader) + n;
      ++want;
    }
    if (readError) continue;  // a read that failed proves nothing about the rest: left alone
    if (s.blocks.empty()) {
      in->reset();
      if (s.file->first != 0)
        empty.push_back(name);  // decided below
      else
        (void)disk_->remove(name);
      continue;
    }
    s.file->end = s.blocks.back().seq;
    s.file->size = d;
    kept.push_back(std::move(s));
  }

  // A file that begins at or below the previous file's end can only come
  // from a write that was reported failed but reached the disk all the
  // same, after which the same numbers went to the next file. The later
  // file holds the blocks as they were counted; the earlier one keeps what
  // lies before it. Names ascend and equal the first numbers, so at least
  // the earlier file's first block stays.
  for (size_t i = 1; i < kept.size(); ++i) {
    scanned& prev = kept[i - 1];
    const uint64_t first = kept[i].file->first;
    if (first > prev.file->end) continue;
    prev.blocks.resize(size_t(first - prev.file->first));
    prev.file->end = prev.blocks.back().seq;
    prev.file->size = prev.blocks.back().off + prev.blocks.back().n;
  }

  for (scanned& s : kept) {
    if (s.diskSize > s.file->size) (void)disk_->truncate(s.file->name, s.file->size);
    next_ = std::max(next_, s.file->end + 1);
    files_.push_back(s.file);
    blocks_.insert(blocks_.end(), s.blocks.begin(), s.blocks.end());
  }

  // An empty file named after a number above every block is where the
  // numbering stood when the spool last held no block (ack() leaves it
  // behind): it stays, so that no number is handed out twice. Any other
  // file without a whole block goes.
  for (const fs::path& name : empty) {
    const uint64_t first = numberIn(name);
    if (name != empty.back() || first <= next_) {
      (void)disk_->remove(name);
      continue;
    }
    if (auto st = disk_->truncate(name, 0); !st) {
      next_ = first + 1;  // left with what it holds; the next start deletes it
      continue;
    }
    auto file = std::make_shared<SpoolFile>();
    file->name = name;
    file->first = first;
    file->end = first - 1;
    files_.push_back(std::move(file));
    next_ = first;
  }
}

Result<uint64_t> Spool::append(ByteView block) {
  if (block.size() > kSpoolMaxBlock) return fail(fmt::format("block of {} bytes is too large", block.size()));
  if (!plausibleBlock(block.size(), block.data())) return fail("block is not a zlib stream");

  const DeleteDropped deleteAfterwards{*this};  // once mu_ is released
  std::lock_guard lk(mu_);
  if (next_ > kSpoolLastSeq) return fail("no sequence numbers left");
  if (!cur_ || files_.empty() || files_.back()->size >= rotateSize_) {
    cur_.reset();
    if (auto st = openNext(); !st) return std::unexpected(st.error());
  }
  SpoolFile& last = *files_.back();

  // The header and the block are written one after the other, so the
  // block is not copied; a failure in either leaves part of a record,
  // which is cut off below either way.
  uint8_t head[kHeader];
  putLe64(head, next_);
  putLe32(head + 8, uint32_t(block.size()));
  Status st = cur_->write(ByteView(head, kHeader));
  if (st) st = cur_->write(block);
  if (st) st = cur_->sync();
  if (!st) {
    abandonCurrent();
    // With the disk full, acknowledged data must make room: the file just
    // closed may go now, full or not.
    release(acked_, true);
    return std::unexpected(st.error());
  }

  blocks_.push_back(BlockRef{next_, files_.back(), last.size + int64_t(kHeader), uint32_t(block.size())});
  last.size += int64_t(kHeader + block.size());
  last.end = next_;
  const uint64_t seq = next_++;
  trim();
  notify_.post();
  return seq;
}

Status Spool::openNext() {
  const fs::path name = fileFor(dir_, next_);
  // The last file bears this name only while it holds no block, after its
  // first write failed; whatever that write left must go first.
  const bool reopen = !files_.empty() && files_.back()->name == name;
  if (reopen)
    if (auto st = disk_->truncate(name, files_.back()->size); !st) return st;
  auto f = disk_->openAppend(name);
  if (!f) return std::unexpected(f.error());
  if (!reopen) {
    auto size = (*f)->size();
    if (!size) return std::unexpected(size.error());
    auto file = std::make_shared<SpoolFile>();
    file->name = name;
    file->first = next_;
    file->end = next_ - 1;
    file->size = *size;
    files_.push_back(std::move(file));
  }
  cur_ = std::move(*f);
  return {};
}

void Spool::abandonCurrent() {
  // The failed write may have left part of a record behind. Cut it off so
  // the file keeps whole records only, and close the file either way: the
  // next block goes into a new file, so no indexed offset depends on
  // whether the cut succeeded.
  cur_.reset();
  (void)disk_->truncate(files_.back()->name, files_.back()->size);
}

void Spool::trim() {
  int64_t total = 0;
  for (const auto& f : files_) total += f->size;
  while (total > cap_ && files_.size() > 1) {
    const std::shared_ptr<SpoolFile> oldest = files_.front();
    dropFile();
    logf("spool over {} MB: dropped {}", cap_ >> 20, oldest->name.filename().string());
    total -= oldest->size;
  }
}

void Spool::dropFile() {
  const std::shared_ptr<SpoolFile> oldest = files_.front();
  // Deleted once mu_ is released: deleting a few MiB in the page cache
  // takes about a millisecond, which would hold up every reader. A crash
  // before that leaves the file for the next start, as a crash before the
  // drop would.
  dropped_.push_back(oldest->name);
  files_.pop_front();
  blocks_.erase(blocks_.begin(), above(oldest->end));
}

std::deque<Spool::BlockRef>::iterator Spool::above(uint64_t seq) {
  return std::upper_bound(blocks_.begin(), blocks_.end(), seq,
                          [](uint64_t s, const BlockRef& b) { return s < b.seq; });
}

Spool::DeleteDropped::~DeleteDropped() {
  std::vector<fs::path> names;
  {
    std::lock_guard lk(spool.mu_);
    names.swap(spool.dropped_);
  }
  for (const fs::path& name : names) (void)spool.disk_->remove(name);  // the index forgot it regardless
}

void Spool::ack(uint64_t seq) {
  const DeleteDropped deleteAfterwards{*this};
  std::lock_guard lk(mu_);
  acked_ = std::max(acked_, seq);
  release(seq, false);
}

void Spool::release(uint64_t seq, bool evenIfNotFull) {
  while (files_.size() >= 2 && files_.front()->end <= seq) dropFile();
  if (files_.size() != 1) return;
  const SpoolFile& last = *files_.front();
  // An empty file named next_ takes the last one's place first and stays,
  // since the names are all a restart has to go on for the numbering.
  if (last.end < last.first || last.end > seq || (!evenIfNotFull && last.size < rotateSize_)) return;
  cur_.reset();  // no file is deleted while open for writing
  if (openNext()) dropFile();
}

uint64_t Spool::first() {
  std::lock_guard lk(mu_);
  auto it = above(acked_);
  return it == blocks_.end() ? next_ : it->seq;
}

uint64_t Spool::next() {
  std::lock_guard lk(mu_);
  return next_;
}

int64_t Spool::backlog() {
  std::lock_guard lk(mu_);
  int64_t sum = 0;
  for (auto it = above(acked_); it != blocks_.end(); ++it) sum += it->n;
  return sum;
}

std::optional<SpoolBlock> Spool::after(uint64_t seq) {
  for (;;) {
    BlockRef ref;
    {
      std::lock_guard lk(mu_);
      auto it = above(seq);
      if (it == blocks_.end()) return std::nullopt;
      ref = *it;
    }
    // Read without the lock: append may go on meanwhile.
    auto b = read(ref);
    if (b) return std::move(*b);
    std::lock_guard lk(mu_);
    // A file dropped in between fails to read; otherwise the file is
    // damaged or gone (quarantined, made unreadable), and waiting would
    // stop the upload for good.
    if (std::ranges::find(files_, ref.file) != files_.end()) forget(ref, b.error());
  }
}

Result<SpoolBlock> Spool::read(const BlockRef& ref) {
  auto in = disk_->openRead(ref.file->name);
  if (!in) return std::unexpected(in.error());
  SpoolBlock b{ref.seq, Buffer(ref.n)};
  auto got = (*in)->readAt(ref.off, b.bytes.span());
  if (!got) return std::unexpected(got.error());
  if (*got != ref.n) return fail(fmt::format("read {}: file ends early", ref.file->name.string()));
  return b;
}

void Spool::forget(const BlockRef& ref, const Error& why) {
  const SpoolFile& file = *ref.file;
  logf("spool: cannot read {} ({}), skipping blocks {} to {}", file.name.filename().string(), why, ref.seq,
       file.end);
  // The file leaves the index but stays on disk, where the next start
  // scans it again; its numbers stay used. Nothing more goes into it.
  if (files_.back() == ref.file) cur_.reset();
  blocks_.erase(above(file.first - 1), above(file.end));
  std::erase(files_, ref.file);
}

}  // namespace companion
