#include "pipeline/pcapfile.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "pipeline/pcapng.h"
#include "platform/io.h"
#include "util/log.h"

namespace companion {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Input is read this much at a time. Larger chunks read no faster, and a
// live run reading a capture file keeps its chunk for as long as it runs.
constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kSendBatch = 64;  // frames handed to the queue at once

std::string errnoText(int e) { return std::generic_category().message(e); }

}  // namespace

Result<size_t> MemoryReader::read(std::span<uint8_t> out) {
  const size_t n = std::min({out.size(), piece_, data_.size() - pos_});
  if (n == 0) return n;  // memcpy wants real pointers even for no bytes
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {

class FdReader : public ByteReader {
 public:
  FdReader(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FdReader() override {
    if (owned_) platform::closeFd(fd_);
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    const ptrdiff_t n = platform::readSome(fd_, out);
    if (n < 0) return fail(fmt::format("read {}: {}", name_, errnoText(errno)));
    return size_t(n);
  }

 private:
  const int fd_;
  const std::string name_;
  const bool owned_;
};

// Decompresses a gzip stream read from src, member after member. The bytes
// that the caller already read from src to recognise the format come first.
class GzipReader : public ByteReader {
 public:
  GzipReader(ByteReader& src, ByteView already) : src_(src), in_(kReadChunk) {
    std::copy(already.begin(), already.end(), in_.begin());
    zs_.next_in = in_.data();
    zs_.avail_in = uInt(already.size());
    inflateInit2(&zs_, 16 + MAX_WBITS);
  }
  ~GzipReader() override { inflateEnd(&zs_); }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (done_ || out.empty()) return 0;
    zs_.next_out = out.data();
    zs_.avail_out = uInt(std::min<size_t>(out.size(), UINT_MAX));
    const uInt room = zs_.avail_out;
    while (zs_.avail_out == room) {
      if (zs_.avail_in == 0) {
        auto n = src_.read(in_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          // Between members the input may end; inside one it is cut short.
          if (betweenMembers_) {
            done_ = true;
            break;
          }
          return fail("unexpected end of file");
        }
        zs_.next_in = in_.data();
        zs_.avail_in = uInt(*n);
      }
      betweenMembers_ = false;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        inflateReset(&zs_);
        betweenMembers_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
      }
    }
    return size_t(room - zs_.avail_out);
  }

 private:
  ByteReader& src_;
  Bytes in_;
  z_stream zs_{};
  bool betweenMembers_ = false;
  bool done_ = false;
};

// Buffered access to a savefile's bytes: headers are read from one large
// chunk, record data is copied out of it and refilled as needed, so a
// record costs one copy and a record length that a file merely claims is
// never allocated ahead of the data that actually arrives.
class PcapSource final : public BufferedInput {
 public:
  explicit PcapSource(ByteReader& src) : src_(&src), buf_(kReadChunk) {}

  // Makes n contiguous bytes available at head() (n at most the chunk size)
  // unless the input ends first; returns how many are available.
  Result<size_t> want(size_t n) override {
    while (end_ - pos_ < n) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      auto r = src_->read(std::span(buf_).subspan(end_));
      if (!r) return std::unexpected(r.error());
      if (*r == 0) break;
      end_ += *r;
    }
    return end_ - pos_;
  }
  const uint8_t* head() const override { return buf_.data() + pos_; }
  // Whether n more bytes are buffered, so that taking them reads nothing.
  bool holds(size_t n) const { return end_ - pos_ >= n; }
  void skip(size_t n) override { pos_ += n; }

  // Replaces the source by a gzip decompressor over it, starting with the
  // bytes already buffered.
  void gunzip() {
    gz_ = std::make_unique<GzipReader>(*src_, ByteView(head(), end_ - pos_));
    src_ = gz_.get();
    pos_ = end_ = 0;
  }

  // Reads exactly len bytes into out; a short input is an unexpected end.
  Status take(Bytes& out, size_t len) override {
    if (end_ - pos_ >= len) {
      out.assign(head(), head() + len);
      pos_ += len;
      return {};
    }
    out.clear();
    out.reserve(std::min(len, kReadChunk));
    while (out.size() < len) {
      if (pos_ == end_) {
        pos_ = end_ = 0;
        auto r = src_->read(buf_);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return fail("unexpected end of file");
        end_ = *r;
      }
      const size_t k = std::min(len - out.size(), end_ - pos_);
      out.insert(out.end(), head(), head() + k);
      pos_ += k;
    }
    return {};
  }

 private:
  ByteReader* src_;
  std::unique_ptr<GzipReader> gz_;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;  // buffered bytes are buf_[pos_, end_)
};

struct PcapHeader {
  bool bigEndian = false;
  bool nanos = false;
  uint32_t snaplen = 0;
  uint32_t linktype = 0;
};

Result<PcapHeader> parseHeader(const uint8_t* p) {
  PcapHeader h;
  const uint32_t magic = le32(p);
  switch (magic) {
    case 0xa1b2c3d4: break;
    case 0xa1b23c4d: h.nanos = true; break;
    case 0xd4c3b2a1: h.bigEndian = true; break;
    case 0x4d3cb2a1: h.bigEndian = h.nanos = true; break;
    default: return fail(fmt::format("Unknown magic {:x}", magic));
  }
  auto u16 = [&](size_t off) { return h.bigEndian ? be16(p + off) : le16(p + off); };
  auto u32 = [&](size_t off) { return h.bigEndian ? be32(p + off) : le32(p + off); };
  if (u16(4) != 2) return fail(fmt::format("Unknown major version {}", u16(4)));
  if (u16(6) != 4) return fail(fmt::format("Unknown minor version {}", u16(6)));
  h.snaplen = u32(16);
  h.linktype = u32(20);
  return h;
}

}  // namespace

Result<std::unique_ptr<ByteReader>> openInput(const std::string& name) {
  if (name == "-")
    return std::make_unique<FdReader>(platform::kStdinFd, "standard input", false);
  const int fd = platform::openReadOnly(platform::utf8Path(name));
  if (fd < 0) return fail(fmt::format("open {}: {}", name, errnoText(errno)));
  return std::make_unique<FdReader>(fd, name, true);
}

Status readPcap(ByteReader& in, Channel<Frame>& queue, bool realtime, const WallClock& clock) {
  PcapSource src(in);
  auto n = src.want(2);
  if (!n) return std::unexpected(n.error());
  if (*n >= 2 && src.head()[0] == 0x1f && src.head()[1] == 0x8b) src.gunzip();

  n = src.want(24);
  if (!n) return std::unexpected(n.error());
  if (*n >= 4 && le32(src.head()) == kPcapngMagic) return readPcapng(src, queue, realtime, clock);
  if (*n < 24) return fail("end of file");
  const auto hdr = parseHeader(src.head());
  if (!hdr) return std::unexpected(hdr.error());
  src.skip(24);
  auto u32 = [&](const uint8_t* p) { return hdr->bigEndian ? be32(p) : le32(p); };

  // Frames go into the queue a batch at a time, one lock round per batch,
  // so that the reader seldom meets the recorder at the queue's lock. A
  // batch goes out when full and before anything more is read, so that no
  // frame waits for input that is slow to come. The frames handed back are
  // refilled in place: their storage usually holds the next records
  // without an allocation.
  std::array<Frame, kSendBatch> batch;
  size_t batched = 0;
  auto flush = [&] { return queue.exchangeAll(std::span(batch).first(std::exchange(batched, 0))); };
  // Whatever ends the reading, the frames read before it are sent.
  const Status ended = [&]() -> Status {
    for (;;) {
      if (batched == kSendBatch || (batched > 0 && !src.holds(16)))
        if (!flush()) return {};
      n = src.want(16);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (*n < 16) return fail("unexpected end of file");
      const uint8_t* p = src.head();
      const uint32_t sec = u32(p), fraction = u32(p + 4), caplen = u32(p + 8), origlen = u32(p + 12);
      src.skip(16);
      if (caplen > hdr->snaplen)
        return fail(fmt::format("capture length exceeds snap length: {} > {}", caplen, hdr->snaplen));
      if (caplen > origlen)
        return fail(
            fmt::format("capture length exceeds original packet length: {} > {}", caplen, origlen));

      if (batched > 0 && !src.holds(caplen))
        if (!flush()) return {};
      Frame& f = batch[batched];
      f.linktype = hdr->linktype;
      if (auto st = src.take(f.data, caplen); !st) return st;
      // A fraction of a second or more carries into the seconds by the sum.
      f.ts = realtime ? clock()
                      : Timestamp(seconds(sec) + nanoseconds(hdr->nanos ? int64_t(fraction)
                                                                        : int64_t(fraction) * 1000));
      batched++;
    }
  }();
  flush();
  return ended;
}

void pcapInput(const std::string& name, Channel<Frame>& queue, bool realtime) {
  auto in = openInput(name);
  if (!in) {
    logf("pcap: {}", in.error());
    return;
  }
  if (auto st = readPcap(**in, queue, realtime); !st) logf("pcap input: {}", st.error());
  logf("pcap input ended");
}

namespace {

// Used through the sink by one thread at a time (the recorder's, or the
// block writer's delivering worker), then by the offline run's thread
// through close and writeError once the recorder has finished; these never
// overlap, so nothing is locked.
class pcapFile {
 public:
  pcapFile(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
  ~pcapFile() { close(); }

  void write(const uint8_t* p, size_t n) {
    if (!f_ || err_ || n == 0) return;  // after the first failure the file is lost anyway
    if (std::fwrite(p, 1, n, f_) != n) failed(errno);
  }

  // Appends records, as the block decompressed to, unchanged.
  void append(ByteView records) { write(records.data(), records.size()); }

  void close() {
    if (!f_) return;
    // Buffered writes may fail only here, when they are flushed.
    if (std::fclose(f_) != 0) failed(errno);
    f_ = nullptr;
  }

  std::optional<Error> error() const { return err_; }

 private:
  void failed(int e) {
    if (!err_) err_ = Error{fmt::format("write {}: {}", name_, errnoText(e))};
  }

  std::FILE* f_;
  const std::string name_;
  std::optional<Error> err_;
};

}  // namespace

Result<PcapFileSink> pcapFileSink(const std::string& path) {
  std::FILE* f = platform::createTruncate(platform::utf8Path(path));
  if (!f) return fail(fmt::format("create {}: {}", path, errnoText(errno)));
  auto file = std::make_shared<pcapFile>(f, path);

  uint8_t h[24] = {};
  putLe32(h, 0xa1b2c3d4);  // microsecond time stamps
  putLe16(h + 4, 2);
  putLe16(h + 6, 4);
  putLe32(h + 16, 262144);  // snap length
  putLe32(h + 20, 101);     // LINKTYPE_RAW
  file->write(h, sizeof h);

  return PcapFileSink{
      // Only the recorder's own blocks arrive; one that does not decompress
      // contributes nothing.
      .sink = BlockSink(
          [](ByteView block, Bytes& records) {
            if (!decompressBlock(block, records)) records.clear();
          },
          [file](ByteView records) { file->append(records); }),
      .close = [file] { file->close(); },
      .writeError = [file] { return file->error(); },
  };
}

}  // namespace companion
