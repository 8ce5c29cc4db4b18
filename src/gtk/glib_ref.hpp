// Small owners for what GLib hands out: object references, strings it
// allocated and the errors it reports.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace tessaro::gtk {

// Owns a GObject reference; unref'd when dropped.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* object) : object_(object) {}  // takes the reference
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  [[nodiscard]] T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

template <class T>
GRef<T> ref_of(T* object) {
  return GRef<T>(static_cast<T*>(g_object_ref(object)));
}

// The text of a string GLib allocated, which is freed here.
inline std::string take_gchar(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The message of `error` (or `fallback` without one); the error is freed.
inline std::string error_text(GError* error, const char* fallback) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return out;
}

}  // namespace tessaro::gtk
