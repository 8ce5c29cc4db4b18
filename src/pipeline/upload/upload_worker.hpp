// The upload worker duty: its wake-up and its thread, which runs
// upload_pass (queue.hpp) and sleeps between rounds.
#pragma once

#include <thread>

#include "pipeline/upload/queue.hpp"
#include "runtime/wake_signal.hpp"

namespace tessaro {

// The loop: upload_pass, then a wait on `wake` (a wake-up sent meanwhile
// ends the next wait at once). Returns once `wake` is closed; an upload
// under way finishes first.
void run_upload_worker(Core& core, WakeSignal& wake, const UploadWorkerOptions& options = {});

class UploadWorker {
 public:
  explicit UploadWorker(Core& core, UploadWorkerOptions options = {});
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;
  // stop().
  ~UploadWorker();

  // Starts the thread, once, at program start.
  void start();
  // Any thread: the next wait ends at once (CoreEvents::wake_upload_worker).
  void wake();
  // Any thread: closes the wake-up without waiting, so the loop ends at its
  // next look; the shutdown closes every duty this way before it joins any.
  void close();
  // Closes the wake-up and joins the thread. Idempotent.
  void stop();

 private:
  Core& core_;
  UploadWorkerOptions options_;
  WakeSignal wake_;
  std::thread thread_;
};

}  // namespace tessaro
