// Record blocks: one complete zlib stream (deflate at level 1, header 78 01,
// Adler-32 trailer) of whole pcap records. The recorder hands its record
// buffer to a BlockWriter, which compresses it and passes the block on to a
// sink, in the order the buffers came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace companion {

// Where finished blocks go. deliver receives them one at a time, in order;
// the bytes stay valid only during the call. prepare, when set, is a first
// step for each block that may run on several threads at once: it reads
// the block and replaces out's contents with what deliver is to receive.
// Both work on storage the writer reuses, block after block.
struct BlockSink {
  std::function<void(ByteView)> deliver;
  std::function<void(ByteView block, Bytes& out)> prepare;

  BlockSink() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, BlockSink> && std::is_invocable_v<F&, ByteView>)
  BlockSink(F f) : deliver(std::move(f)) {}
  BlockSink(std::function<void(ByteView, Bytes&)> prepare, std::function<void(ByteView)> deliver)
      : deliver(std::move(deliver)), prepare(std::move(prepare)) {}

  // Both steps, on the calling thread.
  void operator()(ByteView block) const {
    if (!prepare) return deliver(block);
    Bytes out;
    prepare(block, out);
    deliver(out);
  }
};

// Blocks between submit and the sink: at least kBlocksInFlight, and with
// many workers one in each worker's hands and kBlocksWaiting more, so that
// a block that is slow to finish does not leave the others idle while the
// blocks after it wait for their turn. The worker count is bounded, and so
// is the memory of a run.
constexpr size_t kBlocksInFlight = 8;
constexpr size_t kBlocksWaiting = 4;
// One worker (the live run's) takes its blocks one at a time, in order, and
// the caller fills the next buffer meanwhile. More blocks in flight would
// only hold memory: with a slow sink the caller waits at once, and its
// input queue, which is there for bursts, takes up the slack.
constexpr size_t kBlocksInFlightOneWorker = 1;

Bytes compressBlock(ByteView records);
// The records of one block, or an error when it is not a whole zlib stream.
Result<Bytes> decompressBlock(ByteView block);
// The same into out, which keeps its storage for the next block; on an
// error out holds what was inflated before it.
Status decompressBlock(ByteView block, Bytes& out);

// Compresses record buffers and calls the sink with the blocks in the order
// the buffers were submitted. With no workers everything happens inside
// submit, on the caller's thread; with workers, compression runs on them
// in parallel, together with the sink's prepare step, and the sink's
// deliver is called on whichever worker completes the next block in order
// (never two at once). A block, and what prepare makes of it, waits for
// its turn in the record buffer it came in, which then goes back to the
// caller: a run allocates no buffer per block.
class BlockWriter {
 public:
  BlockWriter(BlockSink sink, unsigned workers);
  ~BlockWriter();  // finishes first
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Takes the records out of buf (whole records, not empty) and leaves buf
  // empty, with storage for the next run of records. Waits while
  // as many blocks as may be in flight have not reached the sink yet.
  void submit(Bytes& buf);
  // Returns once every submitted block has reached the sink.
  void finish();

 private:
  void work();

  const BlockSink sink_;
  const size_t inFlight_;
  std::mutex mu_;
  std::condition_variable work_;      // workers: a buffer to compress, or stopping
  std::condition_variable progress_;  // submit and finish: a block delivered
  std::deque<std::pair<uint64_t, Bytes>> todo_;  // guarded by mu_
  std::map<uint64_t, Bytes> done_;               // guarded by mu_; blocks waiting for their turn
  std::vector<Bytes> spare_;                     // guarded by mu_; delivered record buffers
  uint64_t submitted_ = 0;                       // guarded by mu_
  uint64_t delivered_ = 0;                       // guarded by mu_; blocks that reached the sink
  bool delivering_ = false;                      // guarded by mu_; one worker calls the sink
  bool stopping_ = false;                        // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace companion
