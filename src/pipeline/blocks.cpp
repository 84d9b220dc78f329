#include "pipeline/blocks.h"

#include <libdeflate.h>

#include <memory>

namespace companion {
namespace {

// One compressor's working memory; a worker keeps one for all its blocks.
// (No thread_local: its destructors are unreliable in static Windows builds.)
class Deflater {
 public:
  Deflater() : c_(libdeflate_alloc_compressor(1)) {}
  ~Deflater() { libdeflate_free_compressor(c_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Bytes compress(ByteView records) {
    // At level 1 the zlib header reads 78 01; into a buffer of the bound's
    // size compression cannot fail.
    Bytes out(libdeflate_zlib_compress_bound(c_, records.size()));
    out.resize(libdeflate_zlib_compress(c_, records.data(), records.size(), out.data(), out.size()));
    return out;
  }

 private:
  libdeflate_compressor* c_;
};

}  // namespace

Bytes compressBlock(ByteView records) { return Deflater().compress(records); }

Result<Bytes> decompressBlock(ByteView block) {
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  // Blocks decompress to a little over 1 MiB offline and to what 200 ms of
  // traffic made live; start from four times the block and grow.
  Bytes out(std::max<size_t>(block.size() * 4, 64 << 10));
  for (;;) {
    size_t n = 0;
    const auto rc = libdeflate_zlib_decompress(d.get(), block.data(), block.size(), out.data(),
                                               out.size(), &n);
    if (rc == LIBDEFLATE_SUCCESS) {
      out.resize(n);
      return out;
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || out.size() >= (size_t(1) << 31))
      return fail("block is not a whole zlib stream");
    out.resize(out.size() * 2);
  }
}

BlockWriter::BlockWriter(BlockSink sink, unsigned workers)
    : sink_(std::move(sink)), maxInFlight_(2 * size_t(workers)) {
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
    Bytes block = compressBlock(buf);
    buf.clear();
    sink_(std::move(block));
    return;
  }
  std::unique_lock lk(mu_);
  progress_.wait(lk, [&] { return submitted_ - delivered_ < maxInFlight_; });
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
    Bytes block = z.compress(records);
    if (sink_.prepare) block = sink_.prepare(std::move(block));
    records.clear();
    lk.lock();
    spare_.push_back(std::move(records));
    done_.emplace(index, std::move(block));
    // Whoever holds the next block in order hands out every block that is
    // ready; the others leave theirs in done_.
    if (delivering_) continue;
    delivering_ = true;
    while (!done_.empty() && done_.begin()->first == delivered_) {
      Bytes out = std::move(done_.begin()->second);
      done_.erase(done_.begin());
      lk.unlock();
      sink_.deliver(std::move(out));
      lk.lock();
      delivered_++;
      progress_.notify_all();
    }
    delivering_ = false;
  }
}

}  // namespace companion
