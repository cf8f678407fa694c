#include "decoders/mode1/table_memory.h"

#include <cstdint>
#include <cstdlib>

// The one place with a platform header: anonymous mappings with the huge-page
// hint where the system has them, the C library elsewhere.
#if defined(__has_include)
#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#if defined(MAP_ANONYMOUS)
#define TQV_TABLE_MMAP 1
#endif
#endif
#endif

namespace tqv::mode1 {

#if defined(TQV_TABLE_MMAP)
namespace {
// Tables smaller than this come from calloc: a mapping of their own is not
// worth it.
constexpr std::size_t kMapAbove = std::size_t(1) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Mappings are kHugePage aligned and a whole number of huge pages, so that
// every huge page of the table can be one.
std::size_t mappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* allocateZeroedTable(std::size_t bytes) {
    if (bytes < kMapAbove) return std::calloc(bytes ? bytes : 1, 1);
    const std::size_t size = mappedSize(bytes);
    if (size < bytes || size + kHugePage < size) return nullptr;
    // Map one huge page more and trim the ends to reach the alignment.
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = (start + size + kHugePage) - (aligned + size);
    if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    // Only a hint: without huge pages the table works the same.
    (void)madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
}

void releaseZeroedTable(void* p, std::size_t bytes) {
    if (!p) return;
    if (bytes < kMapAbove) {
        std::free(p);
        return;
    }
    munmap(p, mappedSize(bytes));
}
#else
void* allocateZeroedTable(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }
void releaseZeroedTable(void* p, std::size_t) { std::free(p); }
#endif

}  // namespace tqv::mode1
