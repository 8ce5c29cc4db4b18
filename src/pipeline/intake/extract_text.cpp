#include "pipeline/intake/extract_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "pipeline/intake/text_worker.hpp"
#include "runtime/child_process.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/result.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {
namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// The whole file as bytes; the failure is the system's text.
Result<std::string> read_bytes(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::io(system_text(errno));
  std::string bytes;
  if (const int err = read_up_to(fd.get(), UINT64_MAX, bytes); err != 0) return Error::io(system_text(err));
  return bytes;
}

// Takes the child by value: whatever happens here, it has ended (or been
// killed and reaped by its destructor) when this returns, so it can no
// longer write the output file once the caller removes it.
ExtractOutcome await_worker(ChildProcess child, const std::filesystem::path& output, Millis deadline) {
  auto waited = child.wait_for(deadline);
  if (!waited) return ExtractOutcome::failed(waited.error().detail);
  if (!*waited) {
    // Neither result matters: the destructor reaps in any case.
    (void)child.kill();
    (void)child.wait();
    return ExtractOutcome::failed("reader timed out");
  }
  const ExitStatus status = **waited;
  if (!status.success()) return ExtractOutcome::failed("reader exited with " + status.describe());
  auto bytes = read_bytes(output);
  if (!bytes) return ExtractOutcome::failed(bytes.error().detail);
  return ExtractOutcome::success(utf8_lossy(*bytes));
}

}  // namespace

ExtractOutcome extract_text_in_child(const std::filesystem::path& pdf_path, const std::filesystem::path& work_dir,
                                     const ExtractOptions& options) {
  std::filesystem::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    auto found = current_executable();
    if (!found) return ExtractOutcome::failed(found.error().detail);
    executable = std::move(*found);
  }

  // Its own name per call: two documents in the same folder never meet.
  const std::filesystem::path output = work_dir / (new_uuid_v4() + ".txt");
  auto child = ChildProcess::spawn(executable, {std::string(kExtractTextFlag), pdf_path.string(), output.string()});
  if (!child) return ExtractOutcome::failed("reader did not start: " + child.error().detail);

  ExtractOutcome outcome = await_worker(std::move(*child), output, options.deadline);
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return outcome;
}

}  // namespace tessaro
