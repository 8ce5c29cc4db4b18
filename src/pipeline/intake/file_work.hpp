// file_work: the file operations of an intake or a check of a file for the
// trip, run on the run's own thread. Such a run already has a thread of its
// own that may block (it waits for its permit and its child process), so
// handing each file operation to the blocking pool and waiting for the
// answer would only add two thread switches to it.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaro {

// The work's result; none when it threw.
template <class F>
std::optional<std::invoke_result_t<F&>> file_work(F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessaro
