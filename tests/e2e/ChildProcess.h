#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace CorvaneE2E {

// A program started by a test: its standard output and standard error go,
// appended, to one log file, and it is killed when the test process dies
// (so a test that times out leaves no service behind). Owned by one test;
// not for use from several threads.
class ChildProcess {
public:
    // Starts argv[0] with the arguments argv[1...] in `workDir`.
    // Raises std::runtime_error when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                 const std::filesystem::path& workDir);
    // Stops the program as terminate() does.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    const std::filesystem::path& logFile() const noexcept { return logFile_; }

    // True while the program has not ended (a stopped program is running).
    bool running();

    // Sends `sig` to the program. REQUIRES: it was started and not reaped.
    void signal(int sig);

    // Sends SIGTERM (and SIGCONT, so a stopped program sees it), waits up to
    // `grace` for the end, then SIGKILL. Blocks until the program has ended.
    // Returns its wait status; a second call returns the first status.
    int terminate(std::chrono::milliseconds grace = std::chrono::seconds(15));

    // Kills with SIGKILL and reaps. Returns the wait status.
    int kill();

    // The whole log so far.
    std::string output() const;

    // Blocks until `needle` appears in the log, the program ends or the
    // timeout passes; true when it appeared.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

private:
    int reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::filesystem::path logFile_;
};

// The text of a wait status: "exit 0", "signal 9".
std::string describeStatus(int status);

}  // namespace CorvaneE2E
