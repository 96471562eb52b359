// Standard output and standard error as the converter writes them.
//
// Standard output holds texts without a line end ("Could not open database.", the
// progress counter). When both streams are the same terminal, a line on standard
// error would run on from such a text; it starts on a line of its own instead. The
// texts on standard output stay exactly as they are.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <utility>

namespace vorrel {

class TerminalLines {
 public:
  // `sharedTerminal`: whether `out` and `err` reach the same terminal.
  TerminalLines(std::ostream& out, std::ostream& err, bool sharedTerminal);
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

 private:
  // Passes every character on to `target`, remembering whether a line is open;
  // `beforeLine` runs before the first character of each line.
  class Forward : public std::streambuf {
   public:
    Forward(std::streambuf* target, std::function<void()> beforeLine)
        : target_(target), beforeLine_(std::move(beforeLine)) {}
    bool midLine() const { return midLine_; }
    void endLine() { midLine_ = false; }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override { return target_->pubsync(); }

   private:
    std::streambuf* target_;
    std::function<void()> beforeLine_;
    bool midLine_ = false;
  };

  Forward outBuffer_;
  Forward errBuffer_;
  std::ostream out_;
  std::ostream err_;
};

}  // namespace vorrel
