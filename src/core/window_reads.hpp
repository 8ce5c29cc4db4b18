// The window reads of the booking program in progress: the dock's hand-over
// registers one before it makes the booking program write a PDF, and the
// intake of that PDF takes it. Kept in the core because both sides share it
// and neither may see the other (the intake lies below the shell's dock);
// registering and taking a read are the intake's (intake.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

enum class WindowReadFailure { NoWindow, NoHeader, Changed, NoAnswer };

// What one read of the booking program's window delivers, once: the order
// number ("Auftrag") shown for a document, or why there is none.
struct WindowReadAnswer {
  std::optional<std::string> auftrag;
  WindowReadFailure failure = WindowReadFailure::NoAnswer;  // when there is no auftrag
};

// The window reads in progress, by the path of the PDF the booking program
// is writing. The dock's hand-over registers an entry before it makes the
// booking program write the file; the intake of that file takes the entry.
// Where the window cannot be read (this platform) nothing is registered:
// the intake then finds no entry and counts nothing.
struct WindowReads {
  struct Entry {
    std::filesystem::path path;
    OneShotReceiver<WindowReadAnswer> answer;
  };
  Guarded<std::vector<Entry>> entries;
};

}  // namespace tessaro
