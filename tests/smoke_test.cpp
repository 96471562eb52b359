/*
 * Converts a random library of 50 spectra and expects 50 rows in both spectrum tables, a quick
 * sign that the whole path from file to database works.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace vorrel::testing {
namespace {

TEST(Conversion, ExampleSizedLibraryRoundTrips) {
  ScratchDir dir;
  fixture::writeLibrary(dir.file("in.old"), fixture::randomLibrary(50, {}));
  const CommandResult result = runVorrel({dir.file("in.old"), dir.file("out.db")});
  EXPECT_EQ(result.status, 0) << result.err;
  Database db(dir.file("out.db"));
  EXPECT_EQ(db.count("RefSpectra"), 50);
  EXPECT_EQ(db.count("RefSpectraPeaks"), 50);
}

}  // namespace
}  // namespace vorrel::testing
