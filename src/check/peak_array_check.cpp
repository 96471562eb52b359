#include "check/peak_array_check.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "coding/little_endian.h"

namespace vorrel::check {

// One inflate stream, reset for each array.
class PeakArrayChecker::InflateStream {
 public:
  InflateStream() {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
  }
  ~InflateStream() { inflateEnd(&stream_); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
};

namespace {

// Inflated output is scanned a chunk at a time, so no array is ever held whole; a
// multiple of both element widths, so that only the last chunk can end mid-element.
constexpr size_t kChunkBytes = 64 * 1024;

// Scans the whole elements of consecutive pieces of one array.
class ValueScan {
 public:
  explicit ValueScan(PeakColumn column) : column_(column) {}

  void scan(const unsigned char* bytes, size_t length) {
    if (column_ == PeakColumn::Mz) {
      for (size_t at = 0; at + kMzBytes <= length; at += kMzBytes) {
        const double mz = std::bit_cast<double>(loadU64(bytes + at));
        if (!std::isfinite(mz)) {
          nonFinite_ = true;
          continue;
        }
        if (mz < previous_) descending_ = true;
        previous_ = mz;
      }
    } else {
      for (size_t at = 0; at + kIntensityBytes <= length; at += kIntensityBytes) {
        if (!std::isfinite(std::bit_cast<float>(loadU32(bytes + at)))) nonFinite_ = true;
      }
    }
  }

  void report(ArrayCheck& result) const {
    result.nonFinite = nonFinite_;
    result.descending = descending_;
  }

 private:
  PeakColumn column_;
  double previous_ = -std::numeric_limits<double>::infinity();
  bool nonFinite_ = false;
  bool descending_ = false;
};

// Inflates `stored` chunk by chunk into the scan, and onto the end of `kept` when
// given; true when it is one whole zlib stream of exactly `rawLength` bytes.
bool inflateInto(z_stream& stream, std::vector<unsigned char>& chunk,
                 std::span<const unsigned char> stored, uint64_t rawLength, ValueScan& scan,
                 std::vector<unsigned char>* kept) {
  if (inflateReset(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  uint64_t produced = 0;
  for (;;) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const size_t got = chunk.size() - stream.avail_out;
    produced += got;
    if (produced > rawLength) return false;
    scan.scan(chunk.data(), got);
    if (kept) kept->insert(kept->end(), chunk.data(), chunk.data() + got);
    if (rc == Z_STREAM_END) return produced == rawLength && stream.avail_in == 0;
    // Short of a full chunk without the end of the stream: the input ran out.
    if (rc != Z_OK || stream.avail_out != 0) return false;
  }
}

}  // namespace

PeakArrayChecker::PeakArrayChecker()
    : stream_(std::make_unique<InflateStream>()), chunk_(kChunkBytes) {}

PeakArrayChecker::~PeakArrayChecker() = default;

ArrayCheck PeakArrayChecker::check(PeakColumn column, std::span<const unsigned char> stored,
                                   uint64_t count, bool keepValues) {
  const uint64_t rawLength = count * elementBytes(column);
  ArrayCheck result;
  ValueScan scan(column);
  if (stored.size() > rawLength) {
    result.form = ArrayForm::TooLong;
    return result;
  }
  std::vector<unsigned char>& inflated = inflated_[column == PeakColumn::Mz ? 0 : 1];
  inflated.clear();
  if (stored.size() == rawLength) {
    scan.scan(stored.data(), stored.size());
    if (keepValues) result.values = stored;
  } else if (inflateInto(stream_->get(), chunk_, stored, rawLength, scan,
                         keepValues ? &inflated : nullptr)) {
    result.form = ArrayForm::Compressed;
    if (keepValues) result.values = std::span<const unsigned char>(inflated);
  } else {
    result.form = ArrayForm::BadCompressed;
    return result;
  }
  scan.report(result);
  return result;
}

}  // namespace vorrel::check
