#include "pipeline/blocks.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>

namespace companion {
namespace {

// One compressor's working memory; a worker keeps one for all its blocks.
// (No thread_local: its destructors are unreliable in static Windows builds.)
class Deflater {
 public:
  Deflater() : level_(new uint8_t[ISAL_DEF_LVL1_DEFAULT]) {}

  // The stream, in the scratch buffer: valid until the next call.
  ByteView compress(ByteView records) {
    // Room for the stream even when nothing compresses: stored blocks cost
    // 5 bytes per 64 KiB, the zlib header and trailer 6 more. The scratch
    // buffer is reused and never zero-filled.
    const size_t bound = records.size() + records.size() / 8192 * 5 + ISAL_DEF_MAX_HDR_SIZE + 64;
    if (scratchSize_ < bound) {
      scratch_.reset();  // the old buffer goes first: never two at once
      scratch_ = std::make_unique_for_overwrite<uint8_t[]>(bound);
      scratchSize_ = bound;
    }
    isal_zstream z;
    isal_deflate_stateless_init(&z);
    z.level = 1;  // with the zlib wrapper the header reads 78 01
    z.level_buf = level_.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    z.gzip_flag = IGZIP_ZLIB;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = const_cast<uint8_t*>(records.data());
    z.avail_in = uint32_t(records.size());
    z.next_out = scratch_.get();
    z.avail_out = uint32_t(bound);
    // Into a buffer of the bound's size compression cannot fail.
    isal_deflate_stateless(&z);
    return {scratch_.get(), z.total_out};
  }

 private:
  std::unique_ptr<uint8_t[]> level_;
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratchSize_ = 0;
};

}  // namespace

Bytes compressBlock(ByteView records) {
  Deflater z;
  const ByteView block = z.compress(records);
  return Bytes(block.begin(), block.end());
}

Result<Bytes> decompressBlock(ByteView block) {
  Bytes out;
  out.reserve(block.size() * 5 / 2);  // records compress to about half
  if (auto st = decompressBlock(block, out); !st) return std::unexpected(st.error());
  return out;
}

Status decompressBlock(ByteView block, Bytes& out) {
  // Inflated a piece at a time and appended, so the output holds only the
  // records: no buffer sized by a guess is allocated and written over.
  constexpr size_t kPiece = 64 << 10;
  auto s = std::make_unique<inflate_state>();
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  isal_inflate_init(s.get());
  s->crc_flag = ISAL_ZLIB;
  s->next_in = const_cast<uint8_t*>(block.data());
  s->avail_in = uint32_t(block.size());
  out.clear();
  for (;;) {
    s->next_out = piece.get();
    s->avail_out = uint32_t(kPiece);
    const int rc = isal_inflate(s.get());
    const size_t got = kPiece - s->avail_out;
    if (rc != ISAL_DECOMP_OK || (got == 0 && s->block_state != ISAL_BLOCK_FINISH))
      return fail("block is not a whole zlib stream");  // damaged, or cut short
    out.insert(out.end(), piece.get(), piece.get() + got);
    // The stream must end exactly where the block does.
    if (s->block_state == ISAL_BLOCK_FINISH) {
      if (s->avail_in != 0) return fail("block is not a whole zlib stream");
      return {};
    }
  }
}

BlockWriter::BlockWriter(BlockSink sink, unsigned workers)
    : sink_(std::move(sink)),
      inFlight_(workers == 1 ? kBlocksInFlightOneWorker : std::max(kBlocksInFlight, workers + kBlocksWaiting)) {
  for (unsigned i = 0; i < workers; i++) workers_.emplace_back([this] { work(); });
}

BlockWriter::~BlockWriter() {
  finish();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

void BlockWriter::submit(Bytes& buf) {
  if (workers_.empty()) {
    Deflater z;
    sink_(z.compress(buf));
    buf.clear();
    return;
  }
  std::unique_lock lk(mu_);
  progress_.wait(lk, [&] { return submitted_ - delivered_ < inFlight_; });
  Bytes next;
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  }
  todo_.emplace_back(submitted_++, std::move(buf));
  buf = std::move(next);
  lk.unlock();
  work_.notify_one();
}

void BlockWriter::finish() {
  std::unique_lock lk(mu_);
  progress_.wait(lk, [&] { return delivered_ == submitted_; });
}

void BlockWriter::work() {
  Deflater z;
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stopping_ || !todo_.empty(); });
    if (todo_.empty()) return;
    auto [index, records] = std::move(todo_.front());
    todo_.pop_front();
    lk.unlock();
    // The records are no longer needed once compressed: their buffer
    // takes the block, or what prepare makes of it, so that a worker
    // holds one record buffer and its scratch buffer, nothing more.
    const ByteView packed = z.compress(records);
    if (sink_.prepare)
      sink_.prepare(packed, records);
    else
      records.assign(packed.begin(), packed.end());
    lk.lock();
    done_.emplace(index, std::move(records));
    // Whoever holds the next block in order hands out every block that is
    // ready; the others leave theirs in done_.
    if (delivering_) continue;
    delivering_ = true;
    while (!done_.empty() && done_.begin()->first == delivered_) {
      Bytes out = std::move(done_.begin()->second);
      done_.erase(done_.begin());
      lk.unlock();
      sink_.deliver(out);
      out.clear();
      lk.lock();
      spare_.push_back(std::move(out));
      delivered_++;
      progress_.notify_all();
    }
    delivering_ = false;
  }
}

}  // namespace companion
