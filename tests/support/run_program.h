#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ff::testing_support {

struct ProgramRun {
    int exit_code = -1;   // -1 when a signal ended the program
    int term_signal = 0;  // the signal that ended it, if one did
    std::string out;
    std::string err;
    // From the last signal sent to the end of the program.
    std::chrono::milliseconds after_last_signal{0};
};

struct RunOptions {
    // Signals to send, each at its time from the start.
    std::vector<std::pair<std::chrono::milliseconds, int>> signals;
    // Standard output goes here instead of being captured (/dev/full, say).
    std::optional<std::filesystem::path> stdout_path;
    // Standard output is a pipe whose reader reads one line and goes away, as `| head -1` does.
    bool reader_quits_after_first_line = false;
    std::vector<std::string> env;
};

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& work_dir, const RunOptions& options) {
    const auto out_path = work_dir / "stdout.txt";
    const auto err_path = work_dir / "stderr.txt";
    int pipe_fds[2] = {-1, -1};
    if (options.reader_quits_after_first_line && ::pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        int out = -1;
        if (options.reader_quits_after_first_line) {
            out = pipe_fds[1];
            ::close(pipe_fds[0]);
        } else {
            out = ::open(options.stdout_path.value_or(out_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // What the program keeps in the user's data folder (its records, first of all) goes to
        // the test's own folder, unless the test names another.
        ::setenv("XDG_DATA_HOME", (work_dir / "data").c_str(), 1);
        for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun run;
    if (options.reader_quits_after_first_line) {
        ::close(pipe_fds[1]);
        char c = 0;
        while (::read(pipe_fds[0], &c, 1) == 1) {
            run.out += c;
            if (c == '\n') break;
        }
        ::close(pipe_fds[0]);
    }
    const auto start = std::chrono::steady_clock::now();
    auto last_signal = start;
    for (const auto& [at, signal] : options.signals) {
        std::this_thread::sleep_until(start + at);
        kill(pid, signal);
        last_signal = std::chrono::steady_clock::now();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.after_last_signal =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_signal);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (!options.reader_quits_after_first_line && !options.stdout_path) run.out = ReadAll(out_path);
    run.err = ReadAll(err_path);
    return run;
}

// Runs a program with its output in files. With `interrupt_after`, sends SIGINT once that much
// time has passed (for programs that wait until interrupted).
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& work_dir,
                             std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0),
                             const std::vector<std::string>& env = {}) {
    RunOptions options;
    if (interrupt_after.count() > 0) options.signals.emplace_back(interrupt_after, SIGINT);
    options.env = env;
    return RunProgram(program, args, work_dir, options);
}

}  // namespace ff::testing_support
