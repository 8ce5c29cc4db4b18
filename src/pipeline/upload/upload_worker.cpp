/*
 * Alternates upload passes with sleeps on a wake signal until that signal is closed, keeping one
 * recorder and one state across all passes.
 */
#include "pipeline/upload/upload_worker.hpp"

#include <utility>

#include "core/core.hpp"

namespace tessaro {

void run_upload_worker(Core& core, WakeSignal& wake, const UploadWorkerOptions& options) {
  UploadRecorder recorder(core);
  recorder.start();
  UploadWorkerState state;
  state.recorder = &recorder;
  while (!wake.is_closed()) {
    const UploadWait wait = upload_pass(core, state, options);
    // A zero wait skips the sleep but still passes the closed check; no value means sleeping
    // without a practical deadline.
    if (wait && *wait <= Millis::zero()) continue;
    (void)wake.wait_for(wait.value_or(Millis::max()));
  }
  recorder.stop();
  // Postponements that no other change took to disk yet.
  core.store().flush();
}

UploadWorker::UploadWorker(Core& core, UploadWorkerOptions options)
    : core_(core), options_(std::move(options)), wake_(core.clock()) {}

UploadWorker::~UploadWorker() { stop(); }

void UploadWorker::start() {
  thread_ = std::thread([this] { run_upload_worker(core_, wake_, options_); });
}

void UploadWorker::wake() { wake_.notify(); }

void UploadWorker::stop() {
  // Must precede the join, which could otherwise wait forever on a sleeping loop.
  wake_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro
