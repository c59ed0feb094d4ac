// Preloaded into joyvert-cli by the fault tests: a slow disk. Each flush of a
// file's data takes 50 ms, as on a slow card or a busy disk, while a folder's
// flush stays quick; and the last close of a file without a name takes 5 ms,
// as its trim does on a disk mounted with discard. A batch then always has
// some group's flushes under way, and the closes it puts off pile up.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void pause_ms(long ms) {
    struct timespec left = {0, ms * 1000 * 1000};
    while (nanosleep(&left, &left) != 0) {
    }
}

static int is_file(int fd, int nameless) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!nameless || st.st_nlink == 0);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (is_file(fd, 0)) pause_ms(50);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (is_file(fd, 0)) pause_ms(50);
    return real(fd);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (is_file(fd, 1)) pause_ms(5);
    return real(fd);
}
