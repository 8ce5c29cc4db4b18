/*
 * Builds the errors for channel and one-shot waits that yield no value.
 */
#include "runtime/channel.hpp"

#include <string>

namespace tessaro::detail {

// Callers pass the requested timeout, not the wait capped at kLongestWait.
Error channel_timeout_error(Millis timeout) {
  return {ErrorKind::Timeout, {}, "nothing came within " + std::to_string(timeout.count()) + " ms"};
}

Error channel_closed_error() { return {ErrorKind::Cancelled, {}, "the channel is closed"}; }

Error oneshot_dropped_error() { return {ErrorKind::Cancelled, {}, "the sender went away without sending"}; }

// Also answers on a receiver that was moved from.
Error oneshot_taken_error() { return {ErrorKind::Cancelled, {}, "the value was already received"}; }

}  // namespace tessaro::detail
