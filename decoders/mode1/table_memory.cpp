#include "decoders/mode1/table_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The one place with a platform header: the huge-page hint where the system
// has it. The memory itself always comes from calloc, which hands out fresh
// zero pages for a block this large without writing them.
#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TQV_TABLE_HUGE_PAGES 1
#endif
#endif
#endif

namespace tqv::mode1 {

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
    // Only a hint: without huge pages the table works the same.
    (void)madvise(table, bytes & ~(kSmallPage - 1), MADV_HUGEPAGE);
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
#else
void* allocateZeroedTable(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }
void releaseZeroedTable(void* p, std::size_t) { std::free(p); }
#endif

}  // namespace tqv::mode1
