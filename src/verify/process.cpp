/*
 * Runs one program to its end or its timeout, with its input empty and both output streams going
 * to one file. There are two versions of RunProcess, one for Windows and one for POSIX systems,
 * and both fill ProcessResult the same way: started false with an error when the program could not
 * be launched, otherwise timedOut and a status. Each first builds the arguments and an environment
 * made from the parent's, with the launch's names removed or replaced. The call blocks, and a
 * child past its time is killed and waited for before it returns.
 */
#include "verify/process.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace joyvert::verify {

#ifdef _WIN32
namespace {

// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted. Empty text returns early because the API treats a length of zero as an
// error.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are plain characters except in front of a quote, so each run of them is counted
    // first and written once it is known what follows.
    for (auto it = arg.begin();; ++it) {
        std::size_t slashes = 0;
        while (it != arg.end() && *it == L'\\') { ++it; ++slashes; }
        if (it == arg.end()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubles the backslashes and adds one for the quote itself: one backslash before a
            // quote becomes three.
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// Windows ignores case in variable names, so "Path=..." matches PATH. The test for '=' right after
// the name keeps PATH from matching PATHEXT.
bool SameName(const std::wstring& entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    return CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// The block is a row of "NAME=value" strings, each ended by a null, with one more null after the
// last. The parent's own block is read in the same form.
std::wstring EnvironmentBlock(const Launch& launch) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    auto drop = [&](const std::wstring& name) {
        for (auto it = entries.begin(); it != entries.end();)
            it = SameName(*it, name) ? entries.erase(it) : it + 1;
    };
    for (const std::string& name : launch.unsetEnv) drop(Wide(name));
    for (const auto& [name, value] : launch.setEnv) {
        // Dropping the inherited entry first keeps a name from appearing twice. As this follows
        // the removals, a name in both lists ends up set.
        drop(Wide(name));
        entries.push_back(Wide(name) + L"=" + Wide(value));
    }
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace

ProcessResult RunProcess(const Launch& launch) {
    ProcessResult result;
    std::wstring line;
    // The program is also the first word of the command line, where the child expects its own
    // name.
    AppendQuoted(line, launch.program.wstring());
    for (const std::string& arg : launch.args) {
        line += L' ';
        AppendQuoted(line, Wide(arg));
    }
    std::wstring environment = EnvironmentBlock(launch);

    // The child can use the two handles only if they are inheritable and CreateProcessW is told to
    // pass handles on.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileW(launch.output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
        result.error = std::system_category().message(static_cast<int>(GetLastError()));
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        return result;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer, not a
    // constant one.
    const BOOL ok = CreateProcessW(launch.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                   launch.cwd.empty() ? nullptr : launch.cwd.c_str(), &startup, &process);
    // Saved at once, because the CloseHandle calls below may change the last error.
    const DWORD startError = GetLastError();
    CloseHandle(out);
    CloseHandle(in);
    if (!ok) {
        result.error = std::system_category().message(static_cast<int>(startError));
        return result;
    }
    result.started = true;
    CloseHandle(process.hThread);
    // TerminateProcess only requests the end, so a second wait makes sure the process is gone
    // before its exit code is read.
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(launch.timeout.count())) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(process.hProcess);
    return result;
}

#else

ProcessResult RunProcess(const Launch& launch) {
    ProcessResult result;
    // Everything the child needs is built before fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> argStore;
    // argv and envp hold pointers into these strings, so neither store may change once its
    // pointers are taken.
    argStore.push_back(launch.program.string());
    argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // Case matters here, unlike on Windows. The '=' test keeps HOME from matching an entry such as
    // HOMEPATH=x.
    auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const std::string& name : launch.unsetEnv) keep = keep && !named(entry, name);
        for (const auto& set : launch.setEnv) keep = keep && !named(entry, set.first);
        if (keep) envStore.push_back(entry);
    }
    for (const auto& [name, value] : launch.setEnv) envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = launch.program.string();
    const std::string cwd = launch.cwd.string();
    const std::string output = launch.output.string();

    // Tells a failed launch from a program that ran and failed: the child sends its errno through
    // this pipe, and a pipe that closes without data means exec succeeded.
    int report[2];
    if (pipe(report) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    fcntl(report[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        result.error = std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return result;
    }
    if (pid == 0) {
#ifdef __linux__
        // A MAME left behind by a killed run would play on for minutes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        int fail = 0;
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The output file is opened before chdir, so a relative output path counts from the
        // parent's folder and not from cwd.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
            fail = errno;
        } else {
            // Returns only on failure, so the next line is reached only with an error in errno.
            execve(program.c_str(), argv.data(), envp.data());
            fail = errno;
        }
        // The parent learns why through the pipe; exec closes it on success.
        ssize_t ignored = write(report[1], &fail, sizeof fail);
        (void)ignored;
        // _exit skips the exit handlers and stream buffers copied from the parent, which exit
        // would run and flush a second time.
        _exit(127);
    }
    // The parent's own write end must go first; while it is open the read below would never see
    // the end of the pipe.
    close(report[1]);
    int childError = 0;
    ssize_t got;
    do got = read(report[0], &childError, sizeof childError);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    if (got == static_cast<ssize_t>(sizeof childError)) {
        // The failed child has to be waited for, or it would remain as a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.error = std::strerror(childError);
        return result;
    }
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + launch.timeout;
    // The pause doubles from 2 ms up to 64 ms, so a short run is noticed quickly and a long one
    // costs few wake-ups.
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        // The deadline is tested after waitpid, so a child that has just ended is not reported as
        // timed out. SIGKILL cannot be caught, so the wait that follows does end.
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            break;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
    // An exit code is passed on as it is and a signal becomes 128 plus its number: a child killed
    // at the deadline gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return result;
}

#endif

}  // namespace joyvert::verify
