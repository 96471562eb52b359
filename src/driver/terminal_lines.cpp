/*
 * Forwards two streams to their original buffers while tracking whether each is in the middle of a
 * line. Before a line starts on the error side, its hook looks at the output side and, on a shared
 * terminal, ends a line left open there.
 */
#include "driver/terminal_lines.h"


namespace vorrel {

TerminalLines::TerminalLines(std::ostream& out, std::ostream& err, bool sharedTerminal)
    : outBuffer_(out.rdbuf(), [] {}),
      errBuffer_(err.rdbuf(),
                 [this, sharedTerminal, target = err.rdbuf()] {
                   if (!sharedTerminal || !outBuffer_.midLine()) return;
                   target->sputc('\n');
                   outBuffer_.endLine();
                 }),
      out_(&outBuffer_),
      err_(&errBuffer_) {}

TerminalLines::Forward::int_type TerminalLines::Forward::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char text = traits_type::to_char_type(c);
  return xsputn(&text, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TerminalLines::Forward::xsputn(const char* text, std::streamsize count) {
  std::streamsize written = 0;
  while (written < count) {
    if (!midLine_) beforeLine_();
    // Up to and including the next line end, as one piece.
    std::streamsize piece = 0;
    // "a\nb" goes out as "a\n" and "b", so beforeLine_ runs ahead of each.
    while (written + piece < count && text[written + piece++] != '\n') {
    }
    const std::streamsize done = target_->sputn(text + written, piece);
    // Judged by the last character the target accepted, so a short write leaves the state right.
    if (done > 0) midLine_ = text[written + done - 1] != '\n';
    written += done;
    if (done < piece) break;
  }
  return written;
}

}  // namespace vorrel
