// joyvert-cli: the file jobs for scripts and terminals. Patching, file
// handling and report lines all live in the shared jobs; this program only
// reads its command line, hands the files over in order and prints.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/run.h"
#include "cli/settings.h"

#ifndef _WIN32
#include <csignal>
#endif

int main(int argc, char** argv) {
    using namespace joyvert::cli;
#ifndef _WIN32
    // Past a file-size limit (ulimit -f) a write must fail with EFBIG and
    // become an error line, not end the run before it can say what happened.
    std::signal(SIGXFSZ, SIG_IGN);
#else
    std::vector<std::string> utf8Args = WideCommandLineUtf8();
    std::vector<char*> utf8Argv;
    for (std::string& arg : utf8Args) utf8Argv.push_back(arg.data());
    if (!utf8Argv.empty()) {
        argc = static_cast<int>(utf8Argv.size());
        argv = utf8Argv.data();
    }
    PrepareConsole();
#endif
    // A report piped to a log keeps every finished file's line even if the run is interrupted.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    CliSettings settings;
    const int parsed = ParseCommandLine(argc, argv, settings);
    if (parsed >= 0) return parsed;
    try {
        return Run(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, e.what());
        return kExitFileError;
    }
}
