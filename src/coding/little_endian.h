// Fixed-width little-endian values, whatever the host's byte order.
//
// The old library layout and the stored peak arrays are both little-endian: the
// least significant byte comes first. Loads and stores work on raw pointers that the
// caller has already checked against the end of its buffer (the reader's cursor,
// a blob's length); appends grow a std::string or std::vector<unsigned char>.
#pragma once

#include <bit>
#include <cstdint>

namespace vorrel {

inline uint32_t loadU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t loadU64(const unsigned char* p) {
  return loadU32(p) | uint64_t{loadU32(p + 4)} << 32;
}
// Two's complement and IEEE 754 binary32, as the old layout holds them.
inline int32_t loadI32(const unsigned char* p) { return static_cast<int32_t>(loadU32(p)); }
inline float loadF32(const unsigned char* p) { return std::bit_cast<float>(loadU32(p)); }

inline void storeU32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void storeU64(unsigned char* out, uint64_t value) {
  storeU32(out, static_cast<uint32_t>(value));
  storeU32(out + 4, static_cast<uint32_t>(value >> 32));
}

template <class Bytes>
void appendU32(Bytes& out, uint32_t value) {
  unsigned char bytes[4];
  storeU32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}
template <class Bytes>
void appendU64(Bytes& out, uint64_t value) {
  unsigned char bytes[8];
  storeU64(bytes, value);
  out.insert(out.end(), bytes, bytes + 8);
}

}  // namespace vorrel
