// The spool: the on-disk queue of record blocks between the recorder and
// the uploader.
//
// Each block is appended under the next sequence number to a file in the
// spool directory. A file has no header and no trailer; it is a run of
// records, each
//
//   offset 0   8 bytes  sequence number, unsigned, little-endian
//   offset 8   4 bytes  length L of the block, unsigned, little-endian
//   offset 12  L bytes  the block (one zlib stream)
//
// Sequence numbers rise by one from block to block, across files; 0 is never
// used. A file is named after its first block as "%020d.spl", so the order
// of the names is the order of the blocks. A file takes no new block once it
// has reached the rotation size (4 MiB), so it may exceed that by the one
// block that crossed it. The files together stay within the cap (1 GiB):
// the oldest file is dropped, acknowledged or not, except the newest one.
//
// At opening, the index is rebuilt from the files. A file's whole records
// end at the first record that is cut short or that this program could not
// have written: a length of 0 or above 64 MiB, a sequence number other than
// the file's name (first record) or the previous one plus one, or a block
// not beginning with the zlib header 78 01. Whatever follows is cut off; a
// file without a whole record is deleted. Where a file's first block is not
// above the previous file's last one, the later file wins and the earlier
// one is cut back before that number, so the index ascends strictly.
//
// No number is handed out twice: when the last file is dropped, an empty
// file named after the next number takes its place, and the scan keeps
// such a file when it is the last one. A file that cannot be read is left
// on disk, and the numbers it may hold stay used.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "spool/files.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/signal.h"

namespace companion {

inline constexpr int64_t kSpoolRotateSize = int64_t(4) << 20;
inline constexpr int64_t kSpoolCap = int64_t(1) << 30;
// The largest block a record may carry.
inline constexpr uint32_t kSpoolMaxBlock = uint32_t(64) << 20;
// The highest sequence number append hands out: the numbering never wraps.
inline constexpr uint64_t kSpoolLastSeq = uint64_t(1) << 63;
// The scan takes no number above this in a name or a record: only damage
// puts one there, and it would leave no room for the numbers after it.
inline constexpr uint64_t kSpoolScanLimit = uint64_t(1) << 62;

struct SpoolOptions {
  int64_t rotateSize = kSpoolRotateSize;
  int64_t cap = kSpoolCap;
  std::unique_ptr<SpoolFiles> files;  // null: the files on disk
};

struct SpoolBlock {
  uint64_t seq = 0;
  Buffer bytes;
};

class Spool {
 public:
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends block under the next sequence number and returns that number
  // once the record is on stable storage. On failure nothing is indexed and
  // the number stays free; the next append starts a new file, and a file
  // whose blocks are all acknowledged is dropped. Refuses a block that is
  // not a zlib stream (78 01 ...) or is larger than 64 MiB.
  Result<uint64_t> append(ByteView block);

  // The service holds every block up to and including seq: drops the files
  // that hold nothing newer, the one being appended to only once it has
  // reached the rotation size.
  void ack(uint64_t seq);

  // The first indexed block above the highest acknowledgement, or next().
  uint64_t first();
  // The number the next appended block gets.
  uint64_t next();
  // The first indexed block numbered above seq, acknowledged or not, or
  // none. A file that cannot be read is logged and leaves the index, and
  // the next readable block is returned.
  std::optional<SpoolBlock> after(uint64_t seq);
  // Bytes of the indexed blocks above the highest acknowledgement.
  int64_t backlog();

  // Posted after every append.
  Signal& notify() { return notify_; }

 private:
  struct SpoolFile {
    std::filesystem::path name;  // full path; never changes
    uint64_t first = 0;          // number in the name
    uint64_t end = 0;            // last block; first - 1 while the file holds none
    int64_t size = 0;            // bytes, headers included
  };
  struct BlockRef {
    uint64_t seq = 0;
    std::shared_ptr<SpoolFile> file;
    int64_t off = 0;  // of the block's bytes, just after its header
    uint32_t n = 0;
  };

  Spool(std::filesystem::path dir, uint64_t next, SpoolOptions opts);
  friend Result<std::unique_ptr<Spool>> openSpool(const std::filesystem::path& dir, uint64_t start,
                                                  SpoolOptions opts);

  // Builds the index from the files in dir_; REQUIRES: the index is empty.
  void scan();
  // Makes the file named next_ the current one. REQUIRES: mu_ held, cur_ none.
  Status openNext();
  // Gives up the current file after a failed write. REQUIRES: mu_ held.
  void abandonCurrent();
  // Drops files, oldest first, while the files exceed the cap. REQUIRES: mu_ held.
  void trim();
  // Drops the files whose blocks are all numbered up to seq, the last one
  // only once it is full, or with evenIfNotFull (after a failed write closed
  // it) at once. REQUIRES: mu_ held.
  void release(uint64_t seq, bool evenIfNotFull);
  // Reads one indexed block; REQUIRES: mu_ not held.
  Result<SpoolBlock> read(const BlockRef& ref);
  // Logs why ref's file cannot be read and takes the file out of the index,
  // leaving it on disk. REQUIRES: mu_ held, the file indexed.
  void forget(const BlockRef& ref, const Error& why);
  // Forgets the oldest file and its blocks, and leaves it for DeleteDropped
  // to delete. REQUIRES: mu_ held, files_ not empty, and the oldest file is
  // not cur_ unless cur_ is none.
  void dropFile();
  // Deletes the dropped files when it goes out of scope; declared before
  // the lock_guard on mu_, so that it runs once mu_ is released.
  struct DeleteDropped {
    Spool& spool;
    ~DeleteDropped();
  };
  // The first block above seq. REQUIRES: mu_ held.
  std::deque<BlockRef>::iterator above(uint64_t seq);

  const std::filesystem::path dir_;
  const int64_t rotateSize_;
  const int64_t cap_;
  const std::unique_ptr<SpoolFiles> disk_;

  std::mutex mu_;
  // Oldest first; the last one is the one appended to.
  std::deque<std::shared_ptr<SpoolFile>> files_;  // guarded by mu_
  // Strictly ascending seq; exactly the blocks of files_, in their order.
  std::deque<BlockRef> blocks_;       // guarded by mu_
  std::unique_ptr<AppendFile> cur_;   // guarded by mu_; the last file's, or none
  uint64_t next_;                     // guarded by mu_; above every indexed seq
  uint64_t acked_ = 0;                // guarded by mu_
  // Dropped from the index, not yet deleted; no longer than mu_ is held
  // by the operation that dropped them.
  std::vector<std::filesystem::path> dropped_;  // guarded by mu_
  Signal notify_;
};

// Opens the spool in dir, creating the directory (mode 0700) if needed.
// start is the number of the first block of an empty spool (0 means 1).
Result<std::unique_ptr<Spool>> openSpool(const std::filesystem::path& dir, uint64_t start,
                                         SpoolOptions opts = {});

}  // namespace companion
