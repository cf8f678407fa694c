#include "codec/zeroed_table.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The one place with a platform header: the huge-page hint where the system
// has it. The memory itself always comes from calloc.
#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TQV_TABLE_HUGE_PAGES 1
#endif
#endif
#endif

namespace tqv {

#if defined(TQV_TABLE_HUGE_PAGES)
namespace {
// Tables from this size start on a huge-page boundary inside a block one huge
// page larger; the block's own address sits just before the table.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kAlignAbove = kHugePage;
constexpr std::size_t kSmallPage = 4096;
}  // namespace

void* allocateZeroedTable(std::size_t bytes) {
    if (bytes < kAlignAbove) return std::calloc(bytes ? bytes : 1, 1);
    const std::size_t total = bytes + kHugePage + sizeof(void*);
    if (total < bytes) return nullptr;
    void* raw = std::calloc(total, 1);
    if (!raw) return nullptr;
    const std::uintptr_t start =
        (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    void* table = reinterpret_cast<void*>(start);
    std::memcpy(static_cast<char*>(table) - sizeof(void*), &raw, sizeof raw);
    // Only hints: without them the table works the same. calloc may have
    // handed out (and cleared) pages used before, in small pages; dropped,
    // they come back as zero pages again, now in huge pages where possible.
    const std::size_t whole = bytes & ~(kSmallPage - 1);
    (void)madvise(table, whole, MADV_HUGEPAGE);
#if defined(MADV_DONTNEED)
    (void)madvise(table, whole, MADV_DONTNEED);
#endif
    return table;
}

void releaseZeroedTable(void* p, std::size_t bytes) {
    if (!p || bytes < kAlignAbove) {
        std::free(p);
        return;
    }
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
    std::free(raw);
}

void resizeLargeBuffer(std::vector<std::uint8_t>& v, std::size_t n) {
    if (n >= kAlignAbove && v.capacity() < n) {
        v = {};
        v.reserve(n);
        // The whole huge pages inside the block: the hint only takes those.
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t first = (at + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
        const std::uintptr_t end = (at + n) & ~std::uintptr_t(kHugePage - 1);
        if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
    v.assign(n, 0);
}
#else
void* allocateZeroedTable(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }
void releaseZeroedTable(void* p, std::size_t) { std::free(p); }
void resizeLargeBuffer(std::vector<std::uint8_t>& v, std::size_t n) { v.assign(n, 0); }
#endif

}  // namespace tqv
