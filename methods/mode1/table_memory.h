// Zeroed memory for the large model tables of the mode-1 channels.
//
// The tables are read and trained at scattered places, so on systems that
// offer them the memory is asked for in huge pages: a few translation entries
// then cover the whole table. The memory comes from calloc, which maps fresh
// zero pages for blocks this large, so a small image only pays for the parts
// its contexts reach.
#pragma once

#include <cstddef>

namespace tqv::mode1 {

// Zeroed memory of `bytes` bytes, aligned as calloc aligns (and to a huge page
// where the hint exists), or nullptr when there is not enough memory. Release
// it with releaseZeroedTable(p, bytes).
void* allocateZeroedTable(std::size_t bytes);
void releaseZeroedTable(void* p, std::size_t bytes);

}  // namespace tqv::mode1
