#include "legacy/library_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "test_support.h"

namespace vorrel::testing {
namespace {

using fixture::FixtureLibrary;
using fixture::FixtureSpectrum;

// Three records with peaks, every field distinct, the awkward texts in between: an
// empty sequence and code line (two line feeds in a row), a carriage return kept at
// the end of a text, a record without peaks followed directly by the next one.
FixtureLibrary awkwardLibrary() {
  FixtureLibrary library;
  library.flag = 0xA5;
  library.filler[0] = 0xFF;
  library.filler[1] = 0x0A;
  library.filler[2] = 0x7F;
  library.majorVersion = 7;
  library.minorVersion = -3;
  library.word4 = 99;
  library.spectra.resize(3);
  FixtureSpectrum& first = library.spectra[0];
  first.word0 = 11;
  first.word1 = 12;
  first.precursorMz = 512.75f;
  first.charge = 3;
  first.word4 = 14;
  first.peakSlot = 0xDEADBEEF;
  first.word7 = 17;
  first.word8 = 18;
  first.copies = 19;
  first.sortKey = 20;
  first.sequence = "PEPTIDEK\r";
  first.peaks = {{100.5f, 1.0f}, {200.25f, 2.5f}, {300.125f, 0.001f}};
  FixtureSpectrum& second = library.spectra[1];
  second.word0 = -21;
  second.word1 = -22;
  second.precursorMz = -1.5f;
  second.charge = -23;
  second.word4 = -24;
  second.peakSlot = 0xFFFFFFFF;
  second.word7 = -27;
  second.word8 = -28;
  second.copies = -29;
  second.sortKey = -30;
  second.sequence = "";
  second.modCodes = "";
  FixtureSpectrum& third = library.spectra[2];
  third.precursorMz = 1e30f;
  third.sequence = "ACDK";
  third.modCodes = "0\r";
  third.peaks = {{1e-3f, -4.5f}, {65504.0f, 3e38f}};
  return library;
}

TEST(LibrarySource, DecodesEveryFieldOfWellFormedRecords) {
  ScratchDir dir;
  FixtureLibrary written = awkwardLibrary();
  written.trailer = std::string("\x02\0\0\0trailing bytes\nnever read", 30);
  fixture::writeLibrary(dir.file("lib.old"), written);

  const std::unique_ptr<HeldLibrary> read = readLibrary(dir.file("lib.old"));
  const HeldLibrary& library = *read;
  EXPECT_EQ(library.header().numSpecs, 3);
  EXPECT_EQ(library.header().flag, 0xA5);
  EXPECT_EQ(library.header().majorVersion, 7);
  EXPECT_EQ(library.header().minorVersion, -3);
  EXPECT_EQ(library.header().word4, 99);
  ASSERT_EQ(library.entryCount(), 3u);

  for (size_t i = 0; i < written.spectra.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const FixtureSpectrum& want = written.spectra[i];
    const LibraryEntry& got = library.entry(i);
    EXPECT_EQ(got.word0, want.word0);
    EXPECT_EQ(got.word1, want.word1);
    EXPECT_EQ(got.precursorMz, want.precursorMz);
    EXPECT_EQ(got.charge, want.charge);
    EXPECT_EQ(got.word4, want.word4);
    EXPECT_EQ(got.peakCount, static_cast<int32_t>(want.peaks.size()));
    EXPECT_EQ(got.word7, want.word7);
    EXPECT_EQ(got.word8, want.word8);
    EXPECT_EQ(got.copies, want.copies);
    EXPECT_EQ(got.sortKey, want.sortKey);
    EXPECT_EQ(got.sequence, want.sequence);
    EXPECT_EQ(got.modCodes, want.modCodes);
    EXPECT_EQ(got.recordNumber, i + 1);
    ASSERT_EQ(got.peaks.size(), want.peaks.size());
    for (uint32_t k = 0; k < got.peaks.size(); ++k) {
      EXPECT_EQ(got.peaks[k].mz, want.peaks[k].mz) << "peak " << k;
      EXPECT_EQ(got.peaks[k].intensity, want.peaks[k].intensity) << "peak " << k;
    }
  }
}

TEST(LibrarySource, FlagAndFillerBytesHaveNoEffect) {
  ScratchDir dir;
  for (const uint8_t byte : {uint8_t{0x00}, uint8_t{0x0A}, uint8_t{0xFF}}) {
    FixtureLibrary written = awkwardLibrary();
    written.flag = byte;
    std::fill(std::begin(written.filler), std::end(written.filler), byte);
    fixture::writeLibrary(dir.file("lib.old"), written);
    const std::unique_ptr<HeldLibrary> read = readLibrary(dir.file("lib.old"));
    const HeldLibrary& library = *read;
    EXPECT_EQ(library.header().numSpecs, 3) << int{byte};
    EXPECT_EQ(library.header().majorVersion, 7) << int{byte};
    EXPECT_EQ(library.header().minorVersion, -3) << int{byte};
    ASSERT_EQ(library.entryCount(), 3u) << int{byte};
    EXPECT_EQ(library.entry(2).sequence, "ACDK") << int{byte};
  }
}

TEST(LibrarySource, NoRecordsUnlessNumSpecsIsPositive) {
  ScratchDir dir;
  for (const int32_t numSpecs : {0, -1, INT_MIN}) {
    FixtureLibrary written = awkwardLibrary();  // records present but not announced
    written.numSpecs = numSpecs;
    fixture::writeLibrary(dir.file("lib.old"), written);
    const std::unique_ptr<HeldLibrary> read = readLibrary(dir.file("lib.old"));
    const HeldLibrary& library = *read;
    EXPECT_EQ(library.entryCount(), 0u) << numSpecs;
    EXPECT_EQ(library.header().numSpecs, numSpecs);
    EXPECT_EQ(library.header().majorVersion, 7) << numSpecs;
    EXPECT_EQ(library.header().minorVersion, -3) << numSpecs;
  }
}

// Why reading `bytes` held in memory fails, or "" if it does not. The source that
// walks the file through a window, to read its records again, must say the same.
std::string formatError(const ScratchDir& dir, const std::string& bytes) {
  writeFile(dir.file("cut.old"), bytes);
  std::string held;
  try {
    readLibrary(dir.file("cut.old"));
  } catch (const std::runtime_error& error) {
    held = error.what();
  }
  Result<std::unique_ptr<LibrarySource>> indexed = LibrarySource::open(dir.file("cut.old"));
  EXPECT_TRUE(indexed.ok());
  if (indexed.ok()) {
    const Status walked = indexed.value()->validate();
    EXPECT_EQ(walked.ok() ? "" : walked.reason(), held) << "the indexed reader differs";
    if (!walked.ok()) {
      EXPECT_EQ(walked.code(), Status::Code::kFormat);
    }
  }
  return held;
}

// Where each part of each record of `library` ends, as byte offsets.
struct RecordParts {
  size_t blockEnd, sequenceEnd, codesEnd, peaksEnd;
};
std::vector<RecordParts> partsOf(const FixtureLibrary& library) {
  std::vector<RecordParts> parts;
  size_t at = 20;
  for (const FixtureSpectrum& s : library.spectra) {
    RecordParts p;
    p.blockEnd = at + 44;
    p.sequenceEnd = p.blockEnd + s.sequence.size() + 1;
    p.codesEnd = p.sequenceEnd + s.modCodes.size() + 1;
    p.peaksEnd = p.codesEnd + 8 * s.peaks.size();
    parts.push_back(p);
    at = p.peaksEnd;
  }
  return parts;
}

// What a file cut to `length` bytes must be reported as: where, and which part.
std::string expectedCut(const std::vector<RecordParts>& parts, size_t length) {
  if (length < 20) return "header cut short";
  for (size_t r = 0; r < parts.size(); ++r) {
    const std::string record = "record " + std::to_string(r + 1) + ": ";
    if (length < parts[r].blockEnd) return record + "fixed block cut short";
    if (length < parts[r].sequenceEnd) return record + "sequence line cut short";
    if (length < parts[r].codesEnd) return record + "modification code line cut short";
    if (length < parts[r].peaksEnd) return record + "peak list cut short";
  }
  return "nothing";
}

TEST(LibrarySource, EveryTruncationIsReportedWithFileRecordAndPart) {
  ScratchDir dir;
  const FixtureLibrary written = awkwardLibrary();
  const std::string full = fixture::encodeLibrary(written);
  const std::vector<RecordParts> parts = partsOf(written);
  ASSERT_EQ(parts.back().peaksEnd, full.size());
  for (size_t length = full.size(); length-- > 0;) {
    const std::string want = dir.file("cut.old") + ": " + expectedCut(parts, length);
    const std::string got = formatError(dir, full.substr(0, length));
    EXPECT_EQ(got.substr(0, want.size()), want) << "cut to " << length << " bytes";
  }
}

TEST(LibrarySource, NamedCutPointsGiveTheirMessages) {
  ScratchDir dir;
  const FixtureLibrary written = awkwardLibrary();
  const std::string full = fixture::encodeLibrary(written);
  const std::vector<RecordParts> parts = partsOf(written);
  const struct {
    const char* name;
    size_t length;
    std::string message;
  } cases[] = {
      {"empty file", 0, "header cut short"},
      {"inside the header", 11, "header cut short"},
      {"header only", 20, "record 1: fixed block cut short"},
      {"inside the first block", 20 + 43, "record 1: fixed block cut short"},
      {"sequence without its line feed", parts[0].sequenceEnd - 1,
       "record 1: sequence line cut short (no line feed)"},
      {"before the code line", parts[0].sequenceEnd,
       "record 1: modification code line cut short (no line feed)"},
      {"inside the peaks", parts[0].codesEnd + 13,
       "record 1: peak list cut short (3 peaks need 24 bytes, 13 remain)"},
      {"after an empty code line", parts[1].codesEnd, "record 3: fixed block cut short"},
      {"second last byte", full.size() - 1,
       "record 3: peak list cut short (2 peaks need 16 bytes, 15 remain)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatError(dir, full.substr(0, c.length)), dir.file("cut.old") + ": " + c.message)
        << c.name;
  }
}

TEST(LibrarySource, CountsTheFileCannotHoldAreRefused) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::optional<int32_t> numSpecs;
    int32_t secondPeakCount;
    std::string message;
  } cases[] = {
      {"negative peak count", {}, -1, "record 2: negative peak count -1"},
      {"most negative peak count", {}, INT_MIN, "record 2: negative peak count -2147483648"},
      {"one peak more than the file holds", {}, 3,
       "record 2: peak list cut short (3 peaks need 24 bytes, 16 remain)"},
      {"largest count that fits 32 bits", {}, (1 << 29) - 1,
       "record 2: peak list cut short (536870911 peaks need 4294967288 bytes, 16 remain)"},
      {"byte size overflows 32 bits", {}, 1 << 29, "record 2: peak count 536870912 is too large"},
      {"largest peak count", {}, INT_MAX, "record 2: peak count 2147483647 is too large"},
      {"more records than the file holds", INT_MAX, 2, "record 3: fixed block cut short"},
  };
  for (const auto& c : cases) {
    FixtureLibrary written;
    written.numSpecs = c.numSpecs;
    written.spectra.resize(2);
    for (FixtureSpectrum& s : written.spectra) s.peaks = {{1.0f, 2.0f}, {3.0f, 4.0f}};
    written.spectra[1].peakCount = c.secondPeakCount;
    EXPECT_EQ(formatError(dir, fixture::encodeLibrary(written)),
              dir.file("cut.old") + ": " + c.message)
        << c.name;
  }
}

// A source over a regular file sees every record as a held one does, in file order,
// and reads each again as it was; once the file has changed, a record whose bytes
// are no longer those of the first read is refused with its number.
TEST(LibrarySource, ReadsRecordsAgainAndNoticesAChangedFile) {
  const struct {
    const char* name;
    std::function<void(std::string& bytes)> change;
    std::vector<std::string> rereads;  // per record: "" when read as before, else the error
  } cases[] = {
      {"unchanged", [](std::string&) {}, {"", "", ""}},
      {"cut inside the last record",
       [](std::string& bytes) { bytes.resize(bytes.size() - std::string("ignored").size() - 3); },
       {"", "", "record 3 is cut short"}},
      {"emptied",
       [](std::string& bytes) { bytes.clear(); },
       {"record 1 is cut short", "record 2 is cut short", "record 3 is cut short"}},
      {"a byte of the first record's block",
       [](std::string& bytes) { bytes[20 + 5] = static_cast<char>(bytes[20 + 5] ^ 1); },
       {"record 1 has other bytes", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    FixtureLibrary written = awkwardLibrary();
    written.trailer = "ignored";
    std::string bytes = fixture::encodeLibrary(written);
    writeFile(dir.file("lib.old"), bytes);
    const std::unique_ptr<HeldLibrary> read = readLibrary(dir.file("lib.old"));
    const HeldLibrary& held = *read;
    Result<std::unique_ptr<LibrarySource>> opened = LibrarySource::open(dir.file("lib.old"));
    ASSERT_TRUE(opened.ok());
    LibrarySource& indexed = *opened.value();
    std::vector<uint32_t> visited;
    ASSERT_TRUE(indexed.validate([&](const LibraryEntry& entry) { visited.push_back(entry.recordNumber); }).ok());
    EXPECT_EQ(visited, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(indexed.records().size(), 3u);
    c.change(bytes);
    // Rewritten in place: the run's descriptor sees the new bytes.
    std::FILE* file = std::fopen(dir.file("lib.old").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    std::filesystem::resize_file(dir.file("lib.old"), bytes.size());

    RecordReader reader(indexed);
    for (size_t k = 0; k < 3; ++k) {
      const RecordIndex& record = indexed.records()[k];
      EXPECT_EQ(record.recordNumber, k + 1);
      EXPECT_EQ(record.sortKey, held.entry(k).sortKey);
      if (c.rereads[k].empty()) {
        const LibraryEntry& again = reader.read(k);
        EXPECT_EQ(again.sequence, held.entry(k).sequence);
        EXPECT_EQ(again.modCodes, held.entry(k).modCodes);
        EXPECT_EQ(again.precursorMz, held.entry(k).precursorMz);
        ASSERT_EQ(again.peaks.size(), held.entry(k).peaks.size());
        for (uint32_t j = 0; j < again.peaks.size(); ++j) {
          EXPECT_EQ(again.peaks.mz(j), held.entry(k).peaks.mz(j));
          EXPECT_EQ(again.peaks.intensity(j), held.entry(k).peaks.intensity(j));
        }
        continue;
      }
      try {
        reader.read(k);
        ADD_FAILURE() << "record " << k + 1 << " was read again after the change";
      } catch (const LibraryChangedError& error) {
        EXPECT_EQ(error.what(), dir.file("lib.old") + ": " + c.rereads[k] +
                                    " since it was first read; the file changed in between");
      }
    }
  }
}

TEST(LibrarySource, UnopenableInputFailsWithThePathAndTheReason) {
  ScratchDir dir;
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {{dir.file("missing.old"), "No such file or directory"},
               {dir.path().string(), "Is a directory"}};
  for (const auto& c : cases) {
    const Result<std::unique_ptr<LibrarySource>> source = LibrarySource::open(c.path);
    ASSERT_FALSE(source.ok()) << c.path << " was read";
    EXPECT_EQ(source.status().reason(), c.path + ": " + c.reason);
    EXPECT_EQ(source.status().code(), Status::Code::kInput);
  }
}

// A pipe is read as far as the announced records reach: the library behind it is
// complete, and an endless source after it is not drained.
TEST(LibrarySource, ReadsAPipeOnlyAsFarAsTheAnnouncedRecords) {
  ScratchDir dir;
  const std::string fifo = dir.file("library.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = fixture::encodeLibrary(awkwardLibrary());
  ::signal(SIGPIPE, SIG_IGN);  // the writer learns of the closed end from write()
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string endless(1 << 16, '\0');
    bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    while (whole && ::write(fd, endless.data(), endless.size()) > 0) {
    }
    ::close(fd);
  });
  const std::unique_ptr<HeldLibrary> read = readLibrary(fifo);  // closing its end stops the writer
  const HeldLibrary& library = *read;
  writer.join();
  EXPECT_EQ(library.entryCount(), 3u);
  EXPECT_EQ(library.entry(2).sequence, "ACDK");
}

TEST(LibrarySource, ReadsOnlyTheHeaderOfAnEndlessDeviceThatAnnouncesNothing) {
  const std::unique_ptr<HeldLibrary> read = readLibrary("/dev/zero");
  const HeldLibrary& library = *read;
  EXPECT_EQ(library.header().numSpecs, 0);
  EXPECT_EQ(library.entryCount(), 0u);
}


// Which read of the reader fails: the failAt-th front to back (read) or again at an
// offset (pread), with EIO, as on a failing disk. It outlives the file, which the
// source may close early.
struct ReadFaultPlan {
  enum class Kind { kRead, kReadAt };
  Kind kind;
  int failAt;
  int calls = 0;
  bool hit = false;

  bool fails(Kind call) {
    if (call != kind || ++calls != failAt) return false;
    hit = true;
    return true;
  }
};

// A real file behind the reader's seam whose reads return at most a few bytes each,
// so that even a small library takes many of them, and that fails as its plan says.
class FaultyFile final : public SourceFile {
 public:
  FaultyFile(std::unique_ptr<SourceFile> file, ReadFaultPlan& plan)
      : file_(std::move(file)), plan_(plan) {}
  bool rereadable() const override { return file_->rereadable(); }
  Result<uint64_t> size() const override { return file_->size(); }
  Result<size_t> read(unsigned char* into, size_t count) override {
    if (plan_.fails(ReadFaultPlan::Kind::kRead)) return Status::failure(Status::Code::kInput, std::strerror(EIO));
    return file_->read(into, std::min(count, kMostBytes));
  }
  Result<size_t> readAt(unsigned char* into, size_t count, uint64_t offset) const override {
    if (plan_.fails(ReadFaultPlan::Kind::kReadAt)) return Status::failure(Status::Code::kInput, std::strerror(EIO));
    return file_->readAt(into, std::min(count, kMostBytes), offset);
  }

 private:
  static constexpr size_t kMostBytes = 7;
  std::unique_ptr<SourceFile> file_;
  ReadFaultPlan& plan_;
};

// Every read(2) and every pread(2) of the reader fails in turn, for both shapes of
// source: each failure is told with the file, the system's reason and, for a record
// read again, its number, and a read again of the bytes after the last record as a
// changed file; a run that reaches no fault reads every record as written.
TEST(LibrarySource, EveryFailedReadIsReportedWithTheFileAndTheReason) {
  ScratchDir dir;
  const std::string path = dir.file("lib.old");
  fixture::writeLibrary(path, awkwardLibrary());
  const std::unique_ptr<HeldLibrary> expected = readLibrary(path);
  {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(20, 'x');
  }
  const std::string changed = " since it was first read; the file changed in between";
  int trailingFailures = 0;
  for (const auto kind : {ReadFaultPlan::Kind::kRead, ReadFaultPlan::Kind::kReadAt}) {
    for (const bool held : {false, true}) {
      for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(std::string(kind == ReadFaultPlan::Kind::kRead ? "read" : "pread") +
                     (held ? ", held" : ", read again") + ", fault " + std::to_string(failAt));
        Result<std::unique_ptr<SourceFile>> real = openSourceFile(path);
        ASSERT_TRUE(real.ok());
        ReadFaultPlan plan{kind, failAt};
        std::unique_ptr<SourceFile> file = std::make_unique<FaultyFile>(std::move(real.value()), plan);
        if (held) file = asStream(std::move(file));
        Result<std::unique_ptr<LibrarySource>> opened = LibrarySource::open(path, std::move(file));
        std::string failure;
        std::vector<std::string> sequences;
        if (!opened.ok()) {
          failure = opened.status().reason();
          EXPECT_EQ(opened.status().code(), Status::Code::kInput);
        } else if (const Status valid = opened.value()->validate(); !valid.ok()) {
          failure = valid.reason();
          EXPECT_EQ(valid.code(), Status::Code::kInput);
        } else {
          RecordReader reader(*opened.value());
          for (size_t k = 0; k < opened.value()->records().size() && failure.empty(); ++k) {
            try {
              sequences.emplace_back(reader.read(k).sequence);
            } catch (const LibraryChangedError& error) {
              failure = error.what();
            }
          }
          if (failure.empty() && opened.value()->trailingBytes().count > 0) {
            const Result<TrailingReading> trailing = opened.value()->readTrailingBytes();
            if (!trailing.ok()) {
              failure = trailing.status().reason();
              EXPECT_EQ(trailing.status().code(), Status::Code::kChanged);
            }
          }
        }
        if (!plan.hit) {
          EXPECT_EQ(failure, "");
          ASSERT_EQ(sequences.size(), expected->entryCount());
          for (size_t k = 0; k < sequences.size(); ++k) {
            EXPECT_EQ(sequences[k], expected->entry(k).sequence);
          }
          break;
        }
        if (kind == ReadFaultPlan::Kind::kRead) {
          EXPECT_EQ(failure, path + ": Input/output error");
        } else if (failure.find("after the last announced record") != std::string::npos) {
          EXPECT_FALSE(held) << "a held library knows no bytes after its records";
          EXPECT_EQ(failure, path + ": the bytes after the last announced record cannot be "
                                    "read (Input/output error)");
          ++trailingFailures;
        } else {
          EXPECT_TRUE(failure.starts_with(path + ": record ")) << failure;
          EXPECT_TRUE(failure.ends_with(" could not be read again (Input/output error)" + changed))
              << failure;
        }
      }
    }
  }
  EXPECT_EQ(trailingFailures, 3) << "20 bytes, read at most 7 at a time";
}

// Sets the four bytes at `at` so that the CRC-32 of `bytes` is `want`. The CRC of
// bytes of one length is affine in their bits and tells apart every change within 32
// bits in a row, so one solution always exists: found by elimination over GF(2).
void forgeChecksum(std::string& bytes, size_t at, uint32_t want) {
  const auto crc = [&] {
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  };
  std::memset(bytes.data() + at, 0, 4);
  const uint32_t base = crc();
  std::array<uint32_t, 32> image{}, bits{};
  for (int i = 0; i < 32; ++i) {
    bytes[at + static_cast<size_t>(i / 8)] = static_cast<char>(1 << (i % 8));
    image[static_cast<size_t>(i)] = crc() ^ base;
    bits[static_cast<size_t>(i)] = 1u << i;
    bytes[at + static_cast<size_t>(i / 8)] = 0;
  }
  uint32_t target = want ^ base, solution = 0;
  for (size_t rank = 0, bit = 32; bit-- > 0;) {
    size_t pivot = rank;
    while (pivot < 32 && !(image[pivot] >> bit & 1)) ++pivot;
    if (pivot == 32) continue;
    std::swap(image[pivot], image[rank]);
    std::swap(bits[pivot], bits[rank]);
    for (size_t r = 0; r < 32; ++r) {
      if (r != rank && (image[r] >> bit & 1)) {
        image[r] ^= image[rank];
        bits[r] ^= bits[rank];
      }
    }
    if (target >> bit & 1) {
      target ^= image[rank];
      solution ^= bits[rank];
    }
    ++rank;
  }
  ASSERT_EQ(target, 0u) << "no solution";
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(solution >> (8 * i));
  ASSERT_EQ(crc(), want);
}

// A record whose bytes changed although their checksum did not (here its code line
// lost its line feed) is a changed record, not a layout that is cut short: it is
// refused as a change, like any other.
TEST(LibrarySource, ARecordChangedWithItsChecksumKeptIsStillChanged) {
  ScratchDir dir;
  const std::string path = dir.file("lib.old");
  std::string bytes = fixture::encodeLibrary(awkwardLibrary());
  writeFile(path, bytes);
  Result<std::unique_ptr<LibrarySource>> opened = LibrarySource::open(path);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened.value()->validate().ok());
  const RecordIndex second = opened.value()->records()[1];
  std::string record = bytes.substr(second.offset, second.size);
  ASSERT_EQ(record.substr(44), "\n\n");  // an empty sequence and code line, no peaks
  record[45] = 'X';
  forgeChecksum(record, 0, second.checksum);
  bytes.replace(second.offset, second.size, record);
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);

  RecordReader reader(*opened.value());
  try {
    reader.read(1);
    ADD_FAILURE() << "record 2 was read again after the change";
  } catch (const LibraryChangedError& error) {
    EXPECT_EQ(error.what(), path + ": record 2 has other bytes since it was first read; the "
                                   "file changed in between");
  }
}

}  // namespace
}  // namespace vorrel::testing
