// The library's messages, as they happen, for the pages. The library's only
// user interface is a set of modal message boxes (the card timed out, the
// gain it received was wrong, a session could not be closed). On Windows
// they are real boxes: they are found among this process's windows while
// they wait for OK, and their dismissal is seen too. Over the simulated card
// (always on Linux, and with OXAUSB_SIM_CARD=messages=print) a box is a line
// "oxausb message: TEXT" on standard error instead: standard error is then
// passed through a pipe that this reads, and every byte still reaches the
// original standard error, in order (of a process killed outright, what the
// pipe held at that instant is lost).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace oxatool::scope {

class LibraryMessages {
public:
  enum class Seen {
    Line,      // the simulated card's line, on standard error already
    Shown,     // a real box, waiting for OK
    Dismissed, // that box is gone
  };
  // `text` in UTF-8, as the library meant it.
  using Callback = std::function<void(const std::string& text, Seen seen)>;

  // Starts watching; what cannot be watched here is left alone quietly
  // (the boxes still show, the lines still reach standard error).
  explicit LibraryMessages(Callback on_message);
  // Standard error is as it was again, and everything written to it so
  // far has reached it.
  ~LibraryMessages();
  LibraryMessages(const LibraryMessages&) = delete;
  LibraryMessages& operator=(const LibraryMessages&) = delete;

  // The descriptor a child process should get as its standard error (the
  // original one, so that no child holds the pipe open), or -1: leave it.
  int original_stderr() const;
  // A box of the library waits for OK (seen at the last look): StopAD
  // waits for it too.
  bool box_waiting() const;

private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

// The text of a simulated card's message line ("" when it is not one), for
// tests: "oxausb message: TEXT" gives "TEXT".
std::string message_of_line(const std::string& line);

} // namespace oxatool::scope
