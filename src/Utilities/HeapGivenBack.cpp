#include "Utilities/HeapGivenBack.h"

#include <malloc.h>

#include <cstdlib>

namespace {

// malloc_trim releases the free pages inside the heaps, but not the free top
// of a thread's own heap: that shrinks when a block this large is freed.
constexpr size_t GiveBackBlockBytes = 65536;

}  // namespace

HeapGivenBack::~HeapGivenBack() {
#ifdef __GLIBC__
    if (!large_) return;
    malloc_trim(0);
    volatile char* block = static_cast<volatile char*>(malloc(GiveBackBlockBytes));
    if (block != nullptr) block[0] = 0;
    free(const_cast<char*>(block));
#endif
}
