// Preloaded into joyvert-cli by the fault tests: a folder listing shows a name
// again after a rename replaced it, as some file systems do (older btrfs and
// tmpfs kernels, FAT): the replaced entry is new, so a listing still under way
// meets it once more at its end. Each name comes back once per rename.
// RELIST_LOG, when set, names a file that gets one line per repeated entry.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_PENDING 256

static struct {
    dev_t dev;
    ino_t ino;
    char name[256];
} pending[MAX_PENDING];
static int pendingCount;
static struct dirent64 repeated;

static void remember(int dir, const char* name) {
    struct stat st;
    const char* slash = strrchr(name, '/');
    int known;
    if (slash) {
        char folder[4096];
        const size_t length = (size_t)(slash - name);
        if (length >= sizeof folder) return;
        memcpy(folder, name, length);
        folder[length] = '\0';
        known = fstatat(dir, length ? folder : "/", &st, 0) == 0;
        name = slash + 1;
    } else {
        known = fstat(dir, &st) == 0 || stat(".", &st) == 0;
    }
    if (pendingCount == MAX_PENDING || !known || strlen(name) >= sizeof pending[0].name) return;
    pending[pendingCount].dev = st.st_dev;
    pending[pendingCount].ino = st.st_ino;
    strcpy(pending[pendingCount].name, name);
    ++pendingCount;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    const int rc = real(fromDir, from, toDir, to);
    if (rc == 0) remember(toDir, to);
    return rc;
}

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

// At the end of a listing, a name renamed over in that folder comes back once.
static struct dirent64* again(DIR* dir) {
    struct stat st;
    if (fstat(dirfd(dir), &st) != 0) return NULL;
    for (int i = 0; i < pendingCount; ++i) {
        if (pending[i].dev != st.st_dev || pending[i].ino != st.st_ino) continue;
        memset(&repeated, 0, sizeof repeated);
        strcpy(repeated.d_name, pending[i].name);
        repeated.d_type = DT_REG;
        pending[i] = pending[--pendingCount];
        const char* log = getenv("RELIST_LOG");
        FILE* f = log ? fopen(log, "a") : NULL;
        if (f) {
            fprintf(f, "%s\n", repeated.d_name);
            fclose(f);
        }
        return &repeated;
    }
    return NULL;
}

struct dirent64* readdir64(DIR* dir) {
    static struct dirent64* (*real)(DIR*);
    if (!real) real = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
    struct dirent64* e = real(dir);
    return e ? e : again(dir);
}

struct dirent* readdir(DIR* dir) {
    static struct dirent* (*real)(DIR*);
    if (!real) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
    struct dirent* e = real(dir);
    return e ? e : (struct dirent*)again(dir);
}
