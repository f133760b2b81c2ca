// Preloaded into a program under test (LD_PRELOAD): no thread it starts gets
// a stack larger than NIMBRA_STACK_CAP bytes, as on the 32-bit gateway, where
// the server's threads get the small sizes they ask for (a 64-bit build gives
// them at least 1 MiB).
#define _GNU_SOURCE

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

int pthread_attr_setstacksize(pthread_attr_t* attributes, size_t size) {
    static int (*real)(pthread_attr_t*, size_t) = NULL;
    if (real == NULL) real = (int (*)(pthread_attr_t*, size_t))dlsym(RTLD_NEXT, "pthread_attr_setstacksize");
    const char* cap = getenv("NIMBRA_STACK_CAP");
    if (cap != NULL) {
        const unsigned long long capped = strtoull(cap, NULL, 10);
        if (capped != 0 && size > capped) size = (size_t)capped;
    }
    return real(attributes, size);
}
