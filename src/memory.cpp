// Memory of Armadillo's matrices (the ARMA_ALIEN_MEM_* hooks of sorvane.h).
//
// Allocation is Armadillo's own (aligned malloc); a block of 4 MiB or more,
// that is an n x n matrix from n = 725 on, is in addition advised to use
// transparent huge pages.  The profile objectives allocate several such
// matrices per evaluation, and a fresh n x n block is otherwise touched in
// 4 KiB pages, n^2/512 page faults that cost as much as a large part of an
// LU factorisation where faults are slow (virtual machines).  The advice
// changes no value and may be ignored by the system.
#include "sorvane.h"

#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane {

namespace {

const std::size_t kHugePage = std::size_t(2) << 20;  // 2 MiB
const std::size_t kLarge = std::size_t(4) << 20;     // 4 MiB

}  // namespace

void* mem_acquire(std::size_t n_bytes) {
  const std::size_t alignment = (n_bytes >= 1024) ? 32 : 16;
#if defined(_WIN32)
  return _aligned_malloc(n_bytes, alignment);
#else
  void* p = nullptr;
  if (posix_memalign(&p, alignment, n_bytes) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n_bytes >= kLarge) {
    // the whole huge pages inside the block
    const std::uintptr_t lo =
        (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t hi =
        (reinterpret_cast<std::uintptr_t>(p) + n_bytes) & ~(kHugePage - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
#endif
  return p;
#endif
}

void mem_release(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace sorvane
