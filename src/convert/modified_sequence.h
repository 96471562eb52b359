// Modification codes to modified sequence and modification masses.
//
// An old record carries one code byte per residue; "0" means unmodified. The new
// library writes the mass shift after each modified residue ("M[+16.0]") and keeps
// one mass per modified position. A cysteine always counts as modified: with code
// "0" it takes the default mass.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status/status.h"

namespace vorrel {

struct LibraryEntry;

// 1-based residue position to mass shift, in ascending position. Positions are
// produced in ascending order, so a flat list serves as the ordered map.
class ModMasses {
 public:
  using Entry = std::pair<int32_t, double>;

  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  // `position` must be greater than every position added before.
  void add(int32_t position, double mass) { entries_.emplace_back(position, mass); }

 private:
  std::vector<Entry> entries_;
};

// The codes run past the end of the sequence of an entry that was to be converted:
// thrown out of the conversion of one entry, which checkModCodes has ruled out for
// every entry of a library before it is converted.
class ModCodesTooLong : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Single-precision mass shift of a code byte; bytes not in the table take 57.02.
float modificationMass(unsigned char code);

// A mass as a conversion writes it: rounded to one decimal ("%.1f", "57.0").
// peptideModSeq holds it between "[+" and "]", and Modifications.mass holds the REAL
// that it reads as.
std::string massText(double mass);

// Refuses an entry of the library at `path` that cannot be converted at all: fails,
// naming the library, the record, whose modification codes run past its sequence,
// and both lengths. A run refuses such a library before the output is touched, so
// that it leaves no database behind (contract/convertible_library.h).
Status checkModCodes(const std::string& path, const LibraryEntry& entry);

// Appends the modified sequence of the first modCodes.size() residues to `out` and
// adds one mass per modified residue to `masses`; throws ModCodesTooLong when
// modCodes is longer than sequence.
void appendModifiedSequence(std::string_view sequence, std::string_view modCodes,
                            std::string& out, ModMasses& masses);

}  // namespace vorrel
