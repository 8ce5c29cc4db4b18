/*
 * Turns a second launch's arguments into one flat message and back, and decides which bad
 * connections get a log line. Encoder and decoder must agree on field order, since nothing in the
 * bytes marks which field is which. Decoding stops at the first field that fails, so a caller gets
 * a complete hand-over or an error, not a partial one. The burst log keeps its state between calls
 * and reads no clock: time comes in as `now`. Only the path rewriting looks at the file system.
 */
#include "platform/single_instance.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

namespace tessaro {
namespace fs = std::filesystem;

namespace {

Error invalid(std::string detail) { return Error{ErrorKind::Invalid, {}, std::move(detail)}; }

// Shifts rather than copying memory, so the byte order is the same on every host: 1000 becomes 00
// 00 03 E8.
void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the message front to back; every read checks what is left first, so
// a length from the peer is never trusted beyond the bytes that arrived.
class MessageReader {
 public:
  explicit MessageReader(std::string_view bytes) : rest_(bytes) {}

  [[nodiscard]] std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    // Without the step through unsigned char, a byte such as 0xFF could widen as a negative number
    // and set all the higher bits of the result.
    const auto b = [this](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[i])); };
    const std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    rest_.remove_prefix(4);
    return v;
  }
  // The returned view points into the message and is valid only as long as those bytes are. On
  // failure the length may already be consumed, so the reader can't be used to try again.
  [[nodiscard]] std::optional<std::string_view> text() {
    const auto length = u32();
    if (!length || *length > rest_.size()) return std::nullopt;
    std::string_view t = rest_.substr(0, *length);
    rest_.remove_prefix(*length);
    return t;
  }
  [[nodiscard]] std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace

bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

std::string encode_hand_over(std::string_view app_id, const HandOver& hand_over) {
  std::string out;
  put_text(out, app_id);
  put_text(out, hand_over.cwd);
  put_u32(out, static_cast<std::uint32_t>(hand_over.args.size()));
  for (const auto& arg : hand_over.args) put_text(out, arg);
  return out;
}

Result<HandOver> decode_hand_over(std::string_view app_id, std::string_view bytes, const HandOverLimits& limits) {
  if (bytes.size() > limits.max_bytes) {
    return invalid(fmt::format("{} bytes, more than {}", bytes.size(), limits.max_bytes));
  }
  MessageReader in(bytes);
  const auto id = in.text();
  if (!id) return invalid("cut short in the app id");
  if (*id != app_id) return invalid("not a hand-over of this program");
  const auto cwd = in.text();
  if (!cwd) return invalid("cut short in the working directory");
  const auto count = in.u32();
  if (!count) return invalid("cut short before the count of arguments");
  // Must come before the reserve below, which would otherwise allocate whatever count the peer
  // wrote.
  if (*count > limits.max_arguments) {
    return invalid(fmt::format("{} arguments, more than {}", *count, limits.max_arguments));
  }
  HandOver out;
  out.cwd = std::string(*cwd);
  out.args.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto arg = in.text();
    if (!arg) return invalid(fmt::format("cut short in argument {} of {}", i + 1, *count));
    out.args.emplace_back(*arg);
  }
  if (in.left() != 0) return invalid(fmt::format("{} bytes after the message", in.left()));
  return out;
}

// Closes an expired burst first, so that this reason can open the next one. With a 30 s burst,
// reasons at 0, 5 and 12 s give one line at once and a count of 2; one at 31 s returns the summary
// "2 more" followed by its own line.
std::vector<std::string> BadConnectionLog::note(Instant now, std::string reason) {
  std::vector<std::string> lines = step(now);
  if (started_) {
    ++counted_;
    last_reason_ = std::move(reason);
    return lines;
  }
  started_ = now;
  counted_ = 0;
  lines.push_back(std::move(reason));
  return lines;
}

std::vector<std::string> BadConnectionLog::step(Instant now) {
  if (!started_ || now < *started_ + burst_) return {};
  return flush();
}

std::vector<std::string> BadConnectionLog::flush() {
  std::vector<std::string> lines;
  // A burst of a single connection ends without a summary, as its reason was already reported when
  // it opened.
  if (started_ && counted_ > 0) {
    lines.push_back(fmt::format("{} more second launches refused or dropped within {} s; the last: {}", counted_,
                                std::chrono::duration_cast<std::chrono::seconds>(burst_).count(), last_reason_));
  }
  started_.reset();
  counted_ = 0;
  last_reason_.clear();
  return lines;
}

std::optional<Instant> BadConnectionLog::next_wake_at() const {
  if (!started_) return std::nullopt;
  return *started_ + burst_;
}

std::vector<std::string> absolute_arguments(std::vector<std::string> args, const fs::path& cwd) {
  bool pairing_code_next = false;
  for (auto& arg : args) {
    // The word after "--pair" is a pairing code, even when a file of that
    // name happens to lie in the folder the launch was started from.
    const bool is_code = pairing_code_next;
    // A code that itself reads "--pair" doesn't mark the word after it: in "--pair --pair a.pdf",
    // a.pdf is still treated as a path.
    pairing_code_next = !is_code && arg == "--pair";
    if (is_code || arg.empty()) continue;
    const fs::path path(arg);
    if (path.is_absolute()) continue;
    std::error_code ec;
    const fs::path full = cwd / path;
    // With `ec`, a path that can't be examined counts as no file instead of throwing, and the
    // argument stays as typed. The result is joined but not normalised: "../a.pdf" from /home/u
    // becomes "/home/u/../a.pdf".
    if (fs::is_regular_file(full, ec)) arg = full.string();
  }
  return args;
}

}  // namespace tessaro
