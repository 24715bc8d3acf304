// Memory of Armadillo's matrices (the ARMA_ALIEN_MEM_* hooks of sorvane.h).
//
// A block of 4 MiB or more, that is an n x n matrix from n = 725 on, is
// mapped on its own, aligned to 2 MiB and advised to use transparent huge
// pages, and unmapped when released; smaller blocks come from malloc, aligned
// as Armadillo aligns them.  The profile objectives allocate one to five such
// matrices per evaluation.  Fresh memory touched in 4 KiB pages costs n^2/512
// page faults per matrix, which on a virtual machine (10 us or more each)
// add up to a large part of an LU factorisation; in 2 MiB pages it is 512
// times fewer, and the kernel zeroes each one in one go.  No value changes.
#include "sorvane.h"

#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane {

#if defined(_WIN32)

void* mem_acquire(std::size_t n_bytes) {
  return _aligned_malloc(n_bytes, (n_bytes >= 1024) ? 32 : 16);
}

void mem_release(void* p) { _aligned_free(p); }

#else

namespace {

// Every block starts with this header, 64 bytes before the address handed
// out (which is therefore 64-byte aligned).
struct Header {
  void* base;         // start of the malloc'ed block or of the mapping
  std::size_t len;    // length of the mapping, 0 for a malloc'ed block
  char pad[64 - sizeof(void*) - sizeof(std::size_t)];
};
static_assert(sizeof(Header) == 64, "header of 64 bytes");

const std::size_t kHugePage = std::size_t(2) << 20;  // 2 MiB
const std::size_t kLarge = std::size_t(4) << 20;     // 4 MiB

std::size_t round_up(std::size_t x, std::size_t to) { return (x + to - 1) / to * to; }

}  // namespace

void* mem_acquire(std::size_t n_bytes) {
  if (n_bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const std::size_t total = n_bytes + sizeof(Header);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n_bytes >= kLarge) {
    // Map one huge page more than needed, keep the 2 MiB-aligned part.
    const std::size_t len = round_up(total, kHugePage);
    void* m = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(m);
      const std::uintptr_t base = round_up(raw, kHugePage);
      if (base > raw) munmap(m, base - raw);
      const std::uintptr_t end = raw + len + kHugePage;
      if (end > base + len) munmap(reinterpret_cast<void*>(base + len), end - (base + len));
      madvise(reinterpret_cast<void*>(base), len, MADV_HUGEPAGE);  // advice only
      Header* h = reinterpret_cast<Header*>(base);
      h->base = reinterpret_cast<void*>(base);
      h->len = len;
      return h + 1;
    }
    // no mapping: fall back to malloc
  }
#endif
  void* p = nullptr;
  if (posix_memalign(&p, sizeof(Header), total) != 0) return nullptr;
  Header* h = static_cast<Header*>(p);
  h->base = p;
  h->len = 0;
  return h + 1;
}

void mem_release(void* p) {
  Header* h = static_cast<Header*>(p) - 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (h->len != 0) {
    munmap(h->base, h->len);
    return;
  }
#endif
  std::free(h->base);
}

#endif

}  // namespace sorvane
