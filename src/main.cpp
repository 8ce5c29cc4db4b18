#include <malloc.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Fixed thresholds instead of glibc's moving ones: a large block (the
  // text of a queue of thousands, written with every batch by whichever
  // thread writes it) is mapped and unmapped each time. With the moving
  // threshold every thread's arena kept about twice the largest such block
  // after freeing it, so the program's memory grew with its queue times
  // the number of threads.
  // Two arenas, not eight per core: the eight intake threads allocate
  // little, and each arena of its own kept what its thread last freed.
  constexpr int kLargeBlock = 128 * 1024;
  constexpr int kArenas = 2;
  (void)mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  (void)mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  (void)mallopt(M_ARENA_MAX, kArenas);
  return tessaro::cli_main(argc, argv);
}
