// Starting a program, waiting for it within a time limit and ending it when
// the limit passes: fork/exec on POSIX, CreateProcessW on Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace joyvert::verify {

struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;                             // UTF-8, without the program
    std::vector<std::pair<std::string, std::string>> setEnv;  // added or replaced
    std::vector<std::string> unsetEnv;                         // taken out of the inherited environment
    std::filesystem::path cwd;
    std::filesystem::path output;  // stdout and stderr go here; stdin reads nothing
    std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
    bool started = false;
    bool timedOut = false;  // ended by us when the time limit passed
    int status = -1;        // exit status, or 128 + signal on POSIX
    std::string error;      // UTF-8: why it could not start
};

ProcessResult RunProcess(const Launch& launch);

}  // namespace joyvert::verify
