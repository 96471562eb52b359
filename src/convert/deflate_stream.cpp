#include "convert/deflate_stream.h"

#include <zlib.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vorrel {
namespace {

uInt zlibSize(size_t size) {
  if (size > std::numeric_limits<uInt>::max()) {
    throw std::length_error("buffer of " + std::to_string(size) + " bytes is too large for zlib");
  }
  return static_cast<uInt>(size);
}

}  // namespace

void DeflateStream::End::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

DeflateStream::DeflateStream() {
  auto stream = std::make_unique<z_stream>();  // zero-filled: zlib's default allocator
  if (deflateInit(stream.get(), Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
  stream_.reset(stream.release());
}

DeflateStream::~DeflateStream() = default;

std::optional<size_t> DeflateStream::compress(std::span<const unsigned char> input,
                                              std::span<unsigned char> output) {
  const uInt inputSize = zlibSize(input.size());
  const uInt outputSize = zlibSize(output.size());
  // Every stream has at least its header and trailer; zlib also refuses a null
  // output pointer, which an empty span may carry.
  if (outputSize == 0) return std::nullopt;
  z_stream& stream = *stream_;
  deflateReset(&stream);
  // zlib takes a non-const pointer but does not write through next_in.
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = inputSize;
  stream.next_out = output.data();
  stream.avail_out = outputSize;
  // With all input and all output space at hand, one call finishes the stream
  // whenever it fits; compress() makes the same single call.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return std::nullopt;
  return outputSize - stream.avail_out;
}

}  // namespace vorrel
