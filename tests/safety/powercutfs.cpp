// powercutfs: a FUSE file system for power-cut tests. It passes every call
// through to a backing folder, and beside it keeps what a disk would hold
// after a power cut: a file's data and mode reach that state only when the
// file is flushed (fsync, fdatasync), a folder's entries only when the folder
// is flushed. A cut at the Nth flush or the Nth call kills the calling
// process at once (SIGUSR1 cuts without killing anyone); every later call
// fails, and when the file system is unmounted the backing folder is
// rewritten to the state that had reached the "disk": everything still
// pending is forgotten.
//
// A cut at a random call (--cut-op) may also, as a real kernel may, have
// written back some pending work early: each pending file keeps none, all or
// a page-aligned head of its unflushed data, and each changed folder may
// have reached the disk as it stands. A cut at a flush (--cut-sync) keeps
// nothing pending.
//
// Usage: powercutfs BACKING MOUNTPOINT [--cut-sync N] [--cut-op N] [--seed S]
//                   [--spare PID] [--stats FILE] [-- FUSE options]
// The stats file gets "syncs N ops N cut 0|1" when the file system ends.
#define FUSE_USE_VERSION 35

#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// What the disk holds for one file, folder or link.
struct Node {
    enum Kind { File, Dir, Link } kind = File;
    std::string data;  // a file's bytes, a link's target
    mode_t mode = 0644;
    std::map<std::string, std::uint64_t> entries;  // a folder's names
};

struct State {
    int backing = -1;
    std::string backingPath;
    std::string statsPath;
    long cutSync = -1;
    long cutOp = -1;
    pid_t spare = 0;
    unsigned seed = 1;
    long syncs = 0;
    long ops = 0;
    bool cut = false;
    volatile sig_atomic_t cutRequested = 0;

    std::map<std::uint64_t, Node> disk;
    std::uint64_t rootId = 0;
    // The backing inode each id stands for while that inode lives; an inode
    // number reused after its last name went gets a new id.
    std::map<ino_t, std::uint64_t> ids;
    std::uint64_t nextId = 1;
    // Files written and folders changed since they were last flushed, each
    // through a descriptor of its own, for the early writeback of a random cut.
    std::map<std::uint64_t, int> dirtyFiles;
    std::map<std::uint64_t, int> dirtyDirs;
};

State g;

struct Handle {
    int fd;
    std::uint64_t id;
};

std::string Rel(const char* path) { return path[1] == '\0' ? std::string(".") : std::string(path + 1); }

std::string ParentOf(const char* path) {
    std::string p(path);
    const std::size_t slash = p.rfind('/');
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::uint64_t IdOfIno(ino_t ino) {
    auto it = g.ids.find(ino);
    if (it != g.ids.end()) return it->second;
    const std::uint64_t id = g.nextId++;
    g.ids[ino] = id;
    return id;
}

// The id of what a path names now, or 0.
std::uint64_t IdOf(const char* path) {
    struct stat st {};
    if (fstatat(g.backing, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return IdOfIno(st.st_ino);
}

bool ReadAll(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

void Forget(std::map<std::uint64_t, int>& dirty, std::uint64_t id) {
    auto it = dirty.find(id);
    if (it == dirty.end()) return;
    close(it->second);
    dirty.erase(it);
}

void MarkDirty(std::map<std::uint64_t, int>& dirty, std::uint64_t id, int fd) {
    if (dirty.count(id) != 0) return;
    const int copy = dup(fd);
    if (copy >= 0) dirty[id] = copy;
}

void MarkDirDirty(const char* dirPath) {
    const std::uint64_t id = IdOf(dirPath);
    if (id == 0 || g.dirtyDirs.count(id) != 0) return;
    const int fd = openat(g.backing, Rel(dirPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    g.dirtyDirs[id] = fd;
}

// A node the disk holds for the first time: a file whose data never reached
// the disk is empty; a link's target is written with it.
void EnsureNode(std::uint64_t id, int dirFd, const char* name, const struct stat& st) {
    if (g.disk.count(id) != 0) return;
    Node node;
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        node.kind = Node::Dir;
    } else if (S_ISLNK(st.st_mode)) {
        node.kind = Node::Link;
        char target[4096];
        const ssize_t n = readlinkat(dirFd, name, target, sizeof target);
        if (n > 0) node.data.assign(target, static_cast<std::size_t>(n));
    }
    g.disk[id] = node;
}

// The folder's entries as they stand reach the disk.
void CommitDir(std::uint64_t id, int dirFd) {
    const int listFd = dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr) {
        close(listFd);
        return;
    }
    rewinddir(dir);
    std::map<std::string, std::uint64_t> entries;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::uint64_t child = IdOfIno(st.st_ino);
        EnsureNode(child, dirFd, e->d_name, st);
        entries[e->d_name] = child;
    }
    closedir(dir);
    Node& node = g.disk[id];
    node.kind = Node::Dir;
    node.entries = std::move(entries);
}

void CommitFile(std::uint64_t id, int fd, std::size_t keep = std::string::npos) {
    Node& node = g.disk[id];
    node.kind = Node::File;
    std::string data;
    if (ReadAll(fd, data)) node.data = data.substr(0, keep);
    struct stat st {};
    if (fstat(fd, &st) == 0) node.mode = st.st_mode & 07777;
}

void EarlyWriteback() {
    std::mt19937 rng(g.seed);
    for (auto& [id, fd] : g.dirtyFiles) {
        struct stat st {};
        if (fstat(fd, &st) != 0) continue;
        switch (rng() % 3) {
            case 0: break;
            case 1: CommitFile(id, fd); break;
            default: {
                const std::size_t pages = static_cast<std::size_t>(st.st_size) / 4096;
                CommitFile(id, fd, (pages == 0 ? 0 : rng() % pages) * 4096);
            }
        }
    }
    for (auto& [id, fd] : g.dirtyDirs) {
        if (rng() % 2) CommitDir(id, fd);
    }
}

void Cut(bool early, bool stopCaller) {
    if (g.cut) return;
    g.cut = true;
    if (early) EarlyWriteback();
    if (!stopCaller) return;
    // The machine stops: the caller does not get to run on.
    const fuse_context* ctx = fuse_get_context();
    if (ctx != nullptr && ctx->pid > 0) kill(ctx->pid, SIGKILL);
}

// Every call starts here: counts it, and fails it once the power is off.
// Calls of the spared process (the test itself, looking at the mount) are
// neither counted nor cut at: the count stays the program's alone, and the
// test is never the one stopped.
bool Off() {
    if (g.cut) return true;
    const fuse_context* ctx = fuse_get_context();
    if (g.spare > 0 && ctx != nullptr && ctx->pid == g.spare) return false;
    ++g.ops;
    if (g.cutRequested) Cut(false, false);
    else if (g.cutOp >= 0 && g.ops == g.cutOp) Cut(true, true);
    return g.cut;
}

bool CutAtSync() {
    ++g.syncs;
    if (g.cutSync >= 0 && g.syncs == g.cutSync) Cut(false, true);
    return g.cut;
}

int Err(int r) { return r < 0 ? -errno : r; }

void LoadDisk(int dirFd, std::uint64_t id) {
    CommitDir(id, dirFd);
    for (const auto& [name, child] : std::map<std::string, std::uint64_t>(g.disk[id].entries)) {
        Node& node = g.disk[child];
        if (node.kind == Node::Dir) {
            const int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                LoadDisk(sub, child);
                close(sub);
            }
        } else if (node.kind == Node::File) {
            const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                CommitFile(child, fd);
                close(fd);
            }
        }
    }
}

void EmptyDir(int dirFd) {
    const int listFd = dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (dir == nullptr) return;
    rewinddir(dir);  // the descriptor's offset is shared with every listing before
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        if (unlinkat(dirFd, name.c_str(), 0) == 0) continue;
        const int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            EmptyDir(sub);
            close(sub);
        }
        unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

// Writes the disk's state into a folder; a node with several names gets
// them as hard links.
void WriteDisk(int dirFd, const std::string& dirPath, std::uint64_t id, std::map<std::uint64_t, std::string>& made) {
    for (const auto& [name, child] : g.disk[id].entries) {
        const Node& node = g.disk[child];
        const std::string path = dirPath + "/" + name;
        auto first = made.find(child);
        if (first != made.end() && node.kind != Node::Dir) {
            linkat(g.backing, first->second.c_str(), g.backing, path.c_str(), 0);
            continue;
        }
        if (node.kind == Node::Dir) {
            if (mkdirat(dirFd, name.c_str(), node.mode) != 0) continue;
            const int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0) continue;
            WriteDisk(sub, path, child, made);
            fchmod(sub, node.mode);
            close(sub);
        } else if (node.kind == Node::Link) {
            symlinkat(node.data.c_str(), dirFd, name.c_str());
        } else {
            const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            std::size_t done = 0;
            while (done < node.data.size()) {
                const ssize_t n = write(fd, node.data.data() + done, node.data.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            fchmod(fd, node.mode);
            close(fd);
        }
        made[child] = path;
    }
}

// --- the file system calls -------------------------------------------------

void* Init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->nullpath_ok = 1;
    cfg->hard_remove = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

void Destroy(void*) {
    if (g.cutRequested) Cut(false, false);
    if (g.cut) {
        EmptyDir(g.backing);
        std::map<std::uint64_t, std::string> made;
        WriteDisk(g.backing, ".", g.rootId, made);
    }
    if (!g.statsPath.empty()) {
        if (FILE* f = std::fopen(g.statsPath.c_str(), "w")) {
            std::fprintf(f, "syncs %ld ops %ld cut %d\n", g.syncs, g.ops, g.cut ? 1 : 0);
            std::fclose(f);
        }
    }
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (Off()) return -EIO;
    if (fi != nullptr) return Err(fstat(reinterpret_cast<Handle*>(fi->fh)->fd, st));
    return Err(fstatat(g.backing, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buf, size_t size) {
    if (Off()) return -EIO;
    const ssize_t n = readlinkat(g.backing, Rel(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int OpenDir(const char* path, fuse_file_info* fi) {
    if (Off()) return -EIO;
    const int fd = openat(g.backing, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = reinterpret_cast<std::uint64_t>(new Handle{fd, IdOf(path)});
    return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    if (Off()) return -EIO;
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    const int listFd = dup(h->fd);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (dir == nullptr) return -errno;
    rewinddir(dir);
    while (dirent* e = readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    closedir(dir);
    return 0;
}

int FsyncDir(const char*, int, fuse_file_info* fi) {
    if (Off() || CutAtSync()) return -EIO;
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    CommitDir(h->id, h->fd);
    Forget(g.dirtyDirs, h->id);
    return 0;
}

int MkDir(const char* path, mode_t mode) {
    if (Off()) return -EIO;
    if (mkdirat(g.backing, Rel(path).c_str(), mode) != 0) return -errno;
    MarkDirDirty(ParentOf(path).c_str());
    return 0;
}

int Unlink(const char* path) {
    if (Off()) return -EIO;
    struct stat st {};
    const bool had = fstatat(g.backing, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (unlinkat(g.backing, Rel(path).c_str(), 0) != 0) return -errno;
    if (had && st.st_nlink <= 1) g.ids.erase(st.st_ino);
    MarkDirDirty(ParentOf(path).c_str());
    return 0;
}

int RmDir(const char* path) {
    if (Off()) return -EIO;
    struct stat st {};
    const bool had = fstatat(g.backing, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (unlinkat(g.backing, Rel(path).c_str(), AT_REMOVEDIR) != 0) return -errno;
    if (had) g.ids.erase(st.st_ino);
    MarkDirDirty(ParentOf(path).c_str());
    return 0;
}

int SymLink(const char* target, const char* path) {
    if (Off()) return -EIO;
    if (symlinkat(target, g.backing, Rel(path).c_str()) != 0) return -errno;
    MarkDirDirty(ParentOf(path).c_str());
    return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
    if (Off()) return -EIO;
    struct stat victim {};
    const bool replacing = fstatat(g.backing, Rel(to).c_str(), &victim, AT_SYMLINK_NOFOLLOW) == 0;
    if (renameat2(g.backing, Rel(from).c_str(), g.backing, Rel(to).c_str(), flags) != 0) return -errno;
    if (replacing && !(flags & RENAME_EXCHANGE) && (S_ISDIR(victim.st_mode) || victim.st_nlink <= 1))
        g.ids.erase(victim.st_ino);
    MarkDirDirty(ParentOf(from).c_str());
    MarkDirDirty(ParentOf(to).c_str());
    return 0;
}

int Link(const char* from, const char* to) {
    if (Off()) return -EIO;
    if (linkat(g.backing, Rel(from).c_str(), g.backing, Rel(to).c_str(), 0) != 0) return -errno;
    MarkDirDirty(ParentOf(to).c_str());
    return 0;
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (Off()) return -EIO;
    if (fi != nullptr) return Err(fchmod(reinterpret_cast<Handle*>(fi->fh)->fd, mode));
    return Err(fchmodat(g.backing, Rel(path).c_str(), mode, 0));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (Off()) return -EIO;
    if (fi != nullptr) return Err(fchown(reinterpret_cast<Handle*>(fi->fh)->fd, uid, gid));
    return Err(fchownat(g.backing, Rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (Off()) return -EIO;
    if (fi != nullptr) {
        Handle* h = reinterpret_cast<Handle*>(fi->fh);
        if (ftruncate(h->fd, size) != 0) return -errno;
        MarkDirty(g.dirtyFiles, h->id, h->fd);
        return 0;
    }
    const int fd = openat(g.backing, Rel(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int r = ftruncate(fd, size) == 0 ? 0 : -errno;
    if (r == 0) MarkDirty(g.dirtyFiles, IdOf(path), fd);
    close(fd);
    return r;
}

int UTimeNs(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (Off()) return -EIO;
    if (fi != nullptr) return Err(futimens(reinterpret_cast<Handle*>(fi->fh)->fd, tv));
    return Err(utimensat(g.backing, Rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int OpenWith(const char* path, fuse_file_info* fi, int flags, mode_t mode) {
    // A flush reads the file back through its own descriptor.
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    const int fd = openat(g.backing, Rel(path).c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    struct stat st {};
    fstat(fd, &st);
    Handle* h = new Handle{fd, IdOfIno(st.st_ino)};
    fi->fh = reinterpret_cast<std::uint64_t>(h);
    if ((flags & O_CREAT) != 0) MarkDirDirty(ParentOf(path).c_str());
    if ((flags & O_TRUNC) != 0 || (flags & O_CREAT) != 0) MarkDirty(g.dirtyFiles, h->id, fd);
    return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (Off()) return -EIO;
    return OpenWith(path, fi, fi->flags | O_CREAT, mode);
}

int Open(const char* path, fuse_file_info* fi) {
    if (Off()) return -EIO;
    return OpenWith(path, fi, fi->flags, 0);
}

int Read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
    if (Off()) return -EIO;
    const ssize_t n = pread(reinterpret_cast<Handle*>(fi->fh)->fd, buf, size, at);
    return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
    if (Off()) return -EIO;
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    const ssize_t n = pwrite(h->fd, buf, size, at);
    if (n < 0) return -errno;
    MarkDirty(g.dirtyFiles, h->id, h->fd);
    return static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) {
    if (Off()) return -EIO;
    return Err(fstatvfs(g.backing, st));
}

// A file's handle or a folder's: both are a descriptor and an id.
int Release(const char*, fuse_file_info* fi) {
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    close(h->fd);
    delete h;
    return 0;
}

int Fsync(const char*, int, fuse_file_info* fi) {
    if (Off() || CutAtSync()) return -EIO;
    Handle* h = reinterpret_cast<Handle*>(fi->fh);
    CommitFile(h->id, h->fd);
    Forget(g.dirtyFiles, h->id);
    return 0;
}

void RequestCut(int) { g.cutRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--cut-sync N] [--cut-op N] [--seed S] [--spare PID] [--stats FILE]\n",
                     argv[0]);
        return 2;
    }
    g.backingPath = argv[1];
    std::vector<char*> fuseArgs = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s")};
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i) fuseArgs.push_back(argv[i]);
        } else if (i + 1 < argc && a == "--cut-sync") {
            g.cutSync = std::atol(argv[++i]);
        } else if (i + 1 < argc && a == "--cut-op") {
            g.cutOp = std::atol(argv[++i]);
        } else if (i + 1 < argc && a == "--spare") {
            g.spare = static_cast<pid_t>(std::atol(argv[++i]));
        } else if (i + 1 < argc && a == "--seed") {
            g.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (i + 1 < argc && a == "--stats") {
            g.statsPath = argv[++i];
        } else {
            std::fprintf(stderr, "powercutfs: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    g.backing = open(g.backingPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g.backing < 0) {
        std::perror(g.backingPath.c_str());
        return 1;
    }
    // What is there at the start is on the disk.
    struct stat st {};
    fstat(g.backing, &st);
    g.rootId = IdOfIno(st.st_ino);
    LoadDisk(g.backing, g.rootId);

    struct sigaction sa {};
    sa.sa_handler = RequestCut;
    sigaction(SIGUSR1, &sa, nullptr);

    fuse_operations ops{};
    ops.init = Init;
    ops.destroy = Destroy;
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = Release;
    ops.fsyncdir = FsyncDir;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.chmod = ChMod;
    ops.chown = ChOwn;
    ops.truncate = Truncate;
    ops.utimens = UTimeNs;
    ops.create = Create;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.statfs = StatFs;
    ops.release = Release;
    ops.fsync = Fsync;
    return fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);
}
