// The process as the operating system gives it: its command line, standard streams,
// processors and clock.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel {

// The command line as UTF-8, the program's name first. On Windows it is read as the
// UTF-16 text the system holds, not as `argv`, which is in the local code page.
std::vector<std::string> commandLine(int argc, char** argv);

// Sets up the standard streams for a run that writes UTF-8 text and goes on when a
// reader of its output goes away or a file-size limit is reached: such writes then
// fail instead of ending the process.
void prepareStandardStreams();

// Makes an interrupt (Ctrl-C; on Windows also Ctrl-Break and closing the console) end
// the process at once with a failure status, running nothing more, so that nothing
// is committed: on Linux SIGINT's own default does so.
void endAtOnceOnInterrupt();

// Writes `text` to standard error at once, allocating nothing: for the way out when
// nothing else is left.
void writeToStandardError(std::string_view text) noexcept;

// Whether standard output and standard error are one terminal, so that a line on one
// should not start in the middle of a line on the other.
bool standardStreamsShareATerminal();

// How many processors the process may run on (its affinity mask); nullopt when the
// system does not tell.
std::optional<unsigned> affinityCpus();

// `when` in the local time zone; nullopt when the system cannot give it.
std::optional<std::tm> localCalendarTime(std::time_t when);

}  // namespace vorrel
