// A zlib deflate stream at the default level, set up once and reset for each buffer.
//
// zlib's compress() allocates and initialises a whole deflate state (about 270 KiB)
// for every call and frees it again; for the short peak arrays of a spectrum that
// set-up costs more than the compression itself. deflateReset brings a stream back
// to the state deflateInit left it in, so a reused stream writes exactly the bytes
// compress() would.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

struct z_stream_s;

namespace vorrel {

class DeflateStream {
 public:
  // Throws std::bad_alloc when zlib cannot allocate its state.
  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Writes the zlib stream of `input` (RFC 1950, the bytes of compress() at the
  // default level) into `output` and returns its length, or nullopt when the whole
  // stream does not fit in `output`. Throws std::length_error when either span is
  // larger than zlib can address in one call (4 GiB - 1 bytes).
  std::optional<size_t> compress(std::span<const unsigned char> input,
                                 std::span<unsigned char> output);

 private:
  struct End {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, End> stream_;
};

}  // namespace vorrel
