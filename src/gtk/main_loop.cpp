#include "gtk/main_loop.hpp"

#include <glib.h>

#include <utility>

namespace tessaro::gtk {

void MainLoop::post(std::function<void()> task) {
  std::unique_lock g(m_);
  if (closed_) {
    g.unlock();
    task = nullptr;  // the loop is gone: freed here, never run
    return;
  }
  queue_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::run_queue, this, nullptr);
  }
}

int MainLoop::run_queue(void* data) {
  auto* self = static_cast<MainLoop*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard g(self->m_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
  }
  for (auto& task : batch) task();  // no lock held: a task may post again
  return G_SOURCE_REMOVE;
}

bool MainLoop::quit_requested() const {
  std::lock_guard g(m_);
  return exit_code_.has_value();
}

int MainLoop::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard g(m_);
    loop_ = loop;
  }
  if (!quit_requested()) g_main_loop_run(loop);
  std::deque<std::function<void()>> left;
  int code = 0;
  {
    std::lock_guard g(m_);
    closed_ = true;
    loop_ = nullptr;
    left.swap(queue_);
    code = exit_code_.value_or(0);
  }
  left.clear();  // closures that never ran are freed here
  g_main_loop_unref(loop);
  // A restart only ends the loop here: the desktop program closes the
  // instance socket and then replaces the process (run_desktop).
  return code;
}

bool MainLoop::exit(int code) {
  std::lock_guard g(m_);
  if (closed_) return false;
  if (!exit_code_) exit_code_ = code;
  if (loop_ != nullptr) g_main_loop_quit(loop_);
  return true;
}

void MainLoop::restart(std::string executable) {
  {
    std::lock_guard g(m_);
    if (!restart_) restart_ = std::move(executable);
  }
  (void)exit(0);
}

}  // namespace tessaro::gtk
