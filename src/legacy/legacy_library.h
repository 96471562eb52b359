// The old-version spectrum library file and its reader.
//
// Every number is little-endian; int32 is two's complement, float32 is IEEE 754
// binary32. There is no magic number, checksum or trailer.
//
//   header, 20 bytes
//     0..3    int32    numSpecs, the number of records that follow
//     4       byte     flag (not interpreted)
//     5..7             filler
//     8..11   int32    majorVersion
//     12..15  int32    minorVersion
//     16..19  int32    word 4 (not interpreted)
//   numSpecs records, back to back, each:
//     fixed block, 44 bytes = eleven 4-byte words
//       0 int32 word 0 | 1 int32 word 1 | 2 float32 precursorMz | 3 int32 charge
//       4 int32 word 4 | 5 int32 peakCount | 6 peak-list slot (meaningless)
//       7 int32 word 7 | 8 int32 word 8 | 9 int32 copies | 10 int32 sortKey
//     sequence   bytes up to a line feed (dropped; a carriage return stays)
//     modCodes   bytes up to a line feed, one code per residue
//     peaks      peakCount pairs of float32 m/z, float32 intensity
//   anything after the last announced record is ignored.
//
// The reader (legacy/library_source.h) checks every record against the bytes that
// remain: a cut header, block, text line or peak list, and a peak count that the rest
// of the file cannot hold (negative ones included), are reported as a failure naming
// the file and the record before anything is allocated for it. A numSpecs of zero or
// less means no records.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "coding/little_endian.h"

namespace vorrel {

// The header as the file holds it. The reader sets every field from the file; the
// zeros only keep a header made by hand defined. flag and word4 mean nothing to a
// conversion and are kept so that the header is whole as read.
struct LibraryHeader {
  int32_t numSpecs{};
  uint8_t flag{};
  int32_t majorVersion{};
  int32_t minorVersion{};
  int32_t word4{};
};

struct Peak {
  float mz;
  float intensity;
};

// An entry's peaks as they lie in the file: pairs of little-endian float32,
// decoded on access so that nothing is copied while the library is held.
class PeakList {
 public:
  PeakList() = default;
  PeakList(const unsigned char* pairs, uint32_t count) : pairs_(pairs), count_(count) {}

  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Inline: the packer and the checker read every peak of every spectrum.
  float mz(uint32_t k) const { return loadF32(pairs_ + size_t{k} * 8); }
  float intensity(uint32_t k) const { return loadF32(pairs_ + size_t{k} * 8 + 4); }
  Peak operator[](uint32_t k) const { return {mz(k), intensity(k)}; }

 private:
  const unsigned char* pairs_ = nullptr;
  uint32_t count_ = 0;
};

// One record. Its texts and peaks are views into the bytes that the reader read it
// from (legacy/library_source.h says how long they last). The reader sets every field from the file, as for
// the header; the words 0, 1, 4, 7 and 8 mean nothing to a conversion and are kept so
// that the record is whole as read.
struct LibraryEntry {
  int32_t word0{};
  int32_t word1{};
  float precursorMz{};
  int32_t charge{};
  int32_t word4{};
  int32_t peakCount{};
  int32_t word7{};
  int32_t word8{};
  int32_t copies{};
  int32_t sortKey{};
  std::string_view sequence;
  std::string_view modCodes;
  PeakList peaks;
  uint32_t recordNumber{};  // 1-based position in the file, for messages
};

// Where a record lies in the file, what it is ordered by, and a checksum of its bytes
// as the validating pass found them.
struct RecordIndex {
  uint64_t offset{};
  uint32_t size{};
  uint32_t recordNumber{};  // 1-based
  int32_t sortKey{};
  uint32_t checksum{};
};

// The bytes of a regular file after its last announced record, which no conversion
// reads: a header count set too low, a second library appended, a file grown with
// zeros or holes.
struct TrailingBytes {
  uint64_t offset{};  // the end of the last announced record, where they start
  uint64_t count{};
};

// What trailing bytes read as when they are read as the layout: whole records from
// their start, or, where that reads further, a header of their own and its records.
// Only the first kTrailingReadLimit bytes are read, so that a large file of zeros or
// holes is never read whole.
struct TrailingReading {
  static constexpr size_t kTrailingReadLimit = size_t{16} << 20;
  uint32_t records{};
  bool afterHeader{};
  bool limited{};  // the bytes go on past the limit: there may be more records
};

// The file changed between the validating pass and a later read: a record's bytes
// are no longer those that were checked. An exception, since it comes out of a
// reread deep in a run, on any of its threads, and ends the run.
class LibraryChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorrel
