#include "driver/terminal_lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vorrel {
namespace {

TEST(TerminalLines, AnErrorLineStartsOnALineOfItsOwnOnASharedTerminal) {
  const struct {
    const char* name;
    bool shared;
    const char* out;   // written to standard output first
    std::string seen;  // what the terminal shows after the error line
  } cases[] = {
      {"text without a line end", true, "Could not open database.",
       "Could not open database.\nvorrel: x\n"},
      {"progress counter", true, "1000 2000 ", "1000 2000 \nvorrel: x\n"},
      {"a whole line", true, "Reading in library from file\n",
       "Reading in library from file\nvorrel: x\n"},
      {"nothing", true, "", "vorrel: x\n"},
      // Apart, each stream keeps exactly its own text.
      {"separate streams", false, "Could not open database.",
       "Could not open database.vorrel: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stringbuf terminal;  // both streams write to it, in the order they write
    std::ostream out(&terminal);
    std::ostream err(&terminal);
    TerminalLines lines(out, err, c.shared);
    lines.out() << c.out << std::flush;
    lines.err() << "vorrel: " << 'x' << '\n';
    EXPECT_EQ(terminal.str(), c.seen);
  }
}

TEST(TerminalLines, StandardOutputKeepsItsTextsWhenLinesAreAdded) {
  std::ostringstream out;
  std::ostringstream err;
  TerminalLines lines(out, err, true);
  lines.out() << "1000 " << std::flush;
  lines.err() << "vorrel: a\nvorrel: b\n";
  lines.out() << "2000 ";
  lines.err() << "vorrel: c\n";
  EXPECT_EQ(out.str(), "1000 2000 ");
  EXPECT_EQ(err.str(), "\nvorrel: a\nvorrel: b\n\nvorrel: c\n");
}

}  // namespace
}  // namespace vorrel
