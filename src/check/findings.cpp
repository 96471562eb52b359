/*
 * Counts what a check finds and prints the summary. The add() overloads turn a place into text and
 * pass it to the shared tallies; print() later reads counts and kept places back, taking each
 * kind's name, wording and severity from one table indexed by the kind's value.
 */
#include "check/findings.h"

#include <array>
#include <cstdio>
#include <ostream>
#include <string>

namespace vorrel::check {
namespace {

struct KindInfo {
  const char* name;
  const char* cites;  // what the listed places are
  bool problem;
};

// Expanded from the same list as the enum, so entry k describes the kind with value k; the lookups
// below rely on that order.
constexpr std::array<KindInfo, kKindCount> kKinds = {{
#define VORREL_KIND_INFO(kind, name, cites, problem) {name, cites, problem},
    VORREL_FINDING_KINDS(VORREL_KIND_INFO)
#undef VORREL_KIND_INFO
}};

void printShare(std::ostream& out, const char* column, uint64_t part, uint64_t whole) {
  out << column << ' ' << part << " of " << whole;
  // With nothing to compare against, the percentage is left out, which also avoids dividing by
  // zero. Otherwise 3 of 8 prints as "3 of 8 (37.5%)".
  if (whole == 0) return;
  char percent[16];
  std::snprintf(percent, sizeof percent, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  out << " (" << percent << ')';
}

}  // namespace

void Findings::add(Kind kind) { tallies_.addUnplaced(kind); }

void Findings::add(Kind kind, std::string_view where) {
  // The tallies get a function that makes the text, so the string is built only if they call it.
  tallies_.add(kind, [where] { return std::string(where); });
}

void Findings::add(Kind kind, int64_t id, const char* column) {
  tallies_.add(kind, [id, column] {
    std::string example = std::to_string(id);
    if (column != nullptr) example = example + " (" + column + ')';
    return example;
  });
}

uint64_t Findings::total(bool problems) const {
  uint64_t sum = 0;
  for (size_t k = 0; k < kKindCount; ++k) {
    if (kKinds[k].problem == problems) sum += tallies_.count(static_cast<Kind>(k));
  }
  return sum;
}

uint64_t Findings::problems() const { return total(true); }

void Findings::printKinds(std::ostream& out, bool problems) const {
  out << (problems ? "problems       " : "notes          ") << total(problems) << '\n';
  for (size_t k = 0; k < kKindCount; ++k) {
    const auto kind = static_cast<Kind>(k);
    const uint64_t count = tallies_.count(kind);
    const std::vector<std::string>& examples = tallies_.places(kind);
    // print() calls this once for notes and once for problems; each pass skips the other sort and
    // the kinds that never occurred.
    if (kKinds[k].problem != problems || count == 0) continue;
    char head[64];
    std::snprintf(head, sizeof head, "  %-22s %8llu  ", kKinds[k].name,
                  static_cast<unsigned long long>(count));
    out << head << kKinds[k].cites;
    for (size_t e = 0; e < examples.size(); ++e) out << (e == 0 ? " " : ", ") << examples[e];
    // The dots mean that more was found than is listed: seven findings with five places kept end
    // in ", ...". A kind without places gets none, whatever its count.
    if (!examples.empty() && count > examples.size()) out << ", ...";
    out << '\n';
  }
}

void Findings::print(std::ostream& out, std::string_view path, const Totals& totals) const {
  out << "library        " << path << '\n';
  if (totals.rowsChecked) {
    out << "spectra        " << totals.spectra << '\n'
        << "peaks          " << totals.peaks << '\n'
        << "modifications  " << totals.modifications << '\n'
        << "compressed     ";
    printShare(out, "peakMZ", totals.compressedMz, totals.peakRows);
    out << ", ";
    printShare(out, "peakIntensity", totals.compressedIntensity, totals.peakRows);
    out << '\n';
  } else {
    // Without a row walk the totals would be mere zeros, so this line replaces them; the findings
    // are still printed.
    out << "rows           not checked: tables or columns are missing\n";
  }
  printKinds(out, false);
  printKinds(out, true);
}

}  // namespace vorrel::check
