/*
 * Allocates pixel buffers whose usable bytes sit between two pages that cannot be touched, so any
 * read or write outside the buffer faults at once. The constructor reserves one inaccessible
 * range, opens only the data pages in its middle, and places the pixels against the chosen edge.
 * The destructor releases the whole range in one call. Both paths use the platform's own virtual
 * memory calls: VirtualAlloc and VirtualFree on Windows, mmap, mprotect and munmap elsewhere.
 */
#include "tests/guarded_pixels.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pelloran::test {

namespace {

size_t PageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

// The mapping is one guard page, then enough whole pages for the pixels, then one more guard page.
// For example, with 4096-byte pages and a capacity of 100 pixels, 600 bytes need one data page and
// the mapping spans three pages.
GuardedPixels::GuardedPixels(int64_t capacity, GuardedEdge edge) : capacity_(capacity) {
  const size_t page = PageSize();
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(PIXEL_YC);
  const size_t dataPages = (bytes + page - 1) / page;
  mappingBytes_ = (dataPages + 2) * page;
  char *base;
#if defined(_WIN32)
  // The whole range is first reserved with no access, and only the data pages are committed
  // read-write, so both guard pages stay inaccessible.
  base = static_cast<char *>(VirtualAlloc(nullptr, mappingBytes_, MEM_RESERVE, PAGE_NOACCESS));
  if (base == nullptr) throw std::bad_alloc();
  // With a capacity of zero there are no data pages, nothing is committed, and the pointer lands
  // on the trailing guard page, so any access at all faults.
  if (dataPages > 0 &&
      VirtualAlloc(base + page, dataPages * page, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(base, 0, MEM_RELEASE);
    throw std::bad_alloc();
  }
#else
  void *mapping = mmap(nullptr, mappingBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  base = static_cast<char *>(mapping);
  if (dataPages > 0 && mprotect(base + page, dataPages * page, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping, mappingBytes_);
    throw std::bad_alloc();
  }
#endif
  mapping_ = base;
  // kEnd pushes the last pixel flush against the trailing guard page; kStart puts the first pixel
  // right after the leading one. In the 100-pixel example kEnd gives an offset of 4096 - 600 =
  // 3496 bytes.
  const size_t offset = edge == GuardedEdge::kEnd ? dataPages * page - bytes : 0;
  pixels_ = reinterpret_cast<PIXEL_YC *>(base + page + offset);
}

GuardedPixels::~GuardedPixels() {
#if defined(_WIN32)
  // MEM_RELEASE takes a size of zero and frees the whole reservation, guard pages included.
  VirtualFree(mapping_, 0, MEM_RELEASE);
#else
  munmap(mapping_, mappingBytes_);
#endif
}

}  // namespace pelloran::test
