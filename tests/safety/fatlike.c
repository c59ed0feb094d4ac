// Preloaded into joyvert-cli by the fault tests: the file system then behaves
// like FAT on a memory card, with neither anonymous temporary files (O_TMPFILE)
// nor hard links, so the program's fallbacks for such folders are exercised.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

// Stands in for the C library's open and link calls, refusing the two features this file system
// lacks and passing other opens on to the next definition in load order. O_TMPFILE includes the
// O_DIRECTORY bit, so the test compares the whole mask: a plain folder open with O_RDONLY |
// O_DIRECTORY shares that bit, yet is let through.
#define REFUSED(flags) (((flags) & O_TMPFILE) == O_TMPFILE)

// Each expansion keeps its own cached pointer, found under its own name through #name. RTLD_NEXT
// skips this library; an ordinary lookup could find the wrapper again and recurse without end. A
// refused open returns before the lookup, so nothing is created on disk.
#define WRAP_OPEN(name)                                                    \
    int name(const char* path, int flags, ...) {                           \
        static int (*real)(const char*, int, ...);                         \
        mode_t mode = 0;                                                   \
        if (flags & (O_CREAT | O_TMPFILE)) {                               \
            va_list ap;                                                    \
            va_start(ap, flags);                                           \
            mode = va_arg(ap, mode_t);                                     \
            va_end(ap);                                                    \
        }                                                                  \
        if (REFUSED(flags)) {                                              \
            errno = EOPNOTSUPP;                                            \
            return -1;                                                     \
        }                                                                  \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                    \
    }

// Same scheme with a folder descriptor in front; a relative path still resolves against dir,
// because it is handed on unchanged.
#define WRAP_OPENAT(name)                                                  \
    int name(int dir, const char* path, int flags, ...) {                  \
        static int (*real)(int, const char*, int, ...);                    \
        mode_t mode = 0;                                                   \
        if (flags & (O_CREAT | O_TMPFILE)) {                               \
            va_list ap;                                                    \
            va_start(ap, flags);                                           \
            mode = va_arg(ap, mode_t);                                     \
            va_end(ap);                                                    \
        }                                                                  \
        if (REFUSED(flags)) {                                              \
            errno = EOPNOTSUPP;                                            \
            return -1;                                                     \
        }                                                                  \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(dir, path, flags, mode);                               \
    }

// The 64 names are separate symbols: a program built for large files calls those, and would slip
// past wrappers for the plain names alone.
WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

int link(const char* from, const char* to) {
    (void)from;
    (void)to;
    // EPERM is what Linux reports for a file system without hard links, so the caller sees an
    // ordinary refusal. The paths are not looked at: even a missing source gives EPERM, not
    // ENOENT.
    errno = EPERM;
    return -1;
}

// Needs its own refusal, since linkat does not pass through link above. It is also the call that
// gives an O_TMPFILE file a name.
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    (void)fromDir;
    (void)from;
    (void)toDir;
    (void)to;
    (void)flags;
    errno = EPERM;
    return -1;
}
