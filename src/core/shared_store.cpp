#include "core/shared_store.hpp"

#include <utility>
#include <vector>

namespace tessaro {

SharedStore::Lock::Lock(SharedStore& owner)
    : owner_(owner), lock_(owner.mutex_), generation_at_start_(owner.value_.writes.generation) {
  owner_.value_.writes.deferring = true;
}

SharedStore::Lock::~Lock() {
  PendingWrites& writes = owner_.value_.writes;
  writes.deferring = false;
  const std::uint64_t generation = writes.generation;
  lock_.unlock();
  if (generation != generation_at_start_) owner_.write_through(generation);
}

void SharedStore::write_through(std::uint64_t generation) {
  const std::lock_guard writing(writer_);
  if (written_ >= generation) return;
  decltype(PendingWrites::texts) texts;
  std::uint64_t upto = 0;
  {
    const std::lock_guard held(mutex_);
    texts = std::exchange(value_.writes.texts, {});
    upto = value_.writes.generation;
  }
  // In StoreFile order: queue.json before seen.json.
  std::vector<JsonText> batch;
  for (auto& text : texts) {
    if (text) batch.push_back(std::move(*text));
  }
  save_json_texts(batch);
  written_ = upto;
}

}  // namespace tessaro
