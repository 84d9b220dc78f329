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
  // Inflated straight into out's own elements, in one call when they hold
  // the whole output: the offline sink's buffer still holds the block's
  // records, exactly as many bytes as it inflates to, so neither a copy
  // nor a zero-fill is paid there. Elsewhere out grows as needed, and only
  // what it grows by is zero-filled first.
  auto s = std::make_unique_for_overwrite<inflate_state>();
  isal_inflate_init(s.get());
  s->crc_flag = ISAL_ZLIB;
  s->next_in = const_cast<uint8_t*>(block.data());
  s->avail_in = uint32_t(block.size());
  if (out.empty()) out.resize(std::max(out.capacity(), block.size() * 3));
  size_t have = 0;  // inflated bytes at the front of out
  for (;;) {
    s->next_out = out.data() + have;
    s->avail_out = uint32_t(out.size() - have);
    const int rc = isal_inflate(s.get());
    have = out.size() - s->avail_out;
    if (rc != ISAL_DECOMP_OK) break;  // damaged
    if (s->block_state == ISAL_BLOCK_FINISH) {
      out.resize(have);
      // The stream must end exactly where the block does: no bytes left,
      // neither unread nor read ahead into the inflater's bit buffer.
      if (s->avail_in != 0 || s->read_in_length != 0) break;
      return {};
    }
    if (s->avail_out != 0) break;  // the input ended inside the stream
    out.resize(std::max<size_t>(out.size() * 2, 4096));
  }
  out.resize(have);
  return fail("block is not a whole zlib stream");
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
