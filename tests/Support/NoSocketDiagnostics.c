// Preloaded into a program under test (LD_PRELOAD): it gets no socket of the
// kernel's socket diagnostics, as under a kernel built without them or the
// ARM emulator, which passes no such netlink socket.
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int) = NULL;
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    if (real == NULL) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
