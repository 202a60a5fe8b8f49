#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CorvaneTestSupport {

using namespace std::chrono_literals;

// Where a child's standard streams go.
enum class Capture {
    // Standard input, output and error are pipes: the test writes the input
    // and reads output() and errorOutput().
    Pipes,
    // Standard output and error are appended to ProcessOptions::logFile,
    // standard input is /dev/null. The file outlives the process, so a
    // failed run can be looked at.
    LogFile,
    // A pseudo-terminal (40 rows, 200 columns) is standard input, output and
    // error; everything the program writes lands in output().
    Terminal,
};

struct ProcessOptions {
    // The program (a path, not looked up in PATH) and its arguments.
    std::vector<std::string> argv;
    // "KEY=VALUE" entries added to (or replacing those of) the test's
    // environment.
    std::vector<std::string> env;
    // The folder the program starts in; empty: the test's own.
    std::filesystem::path workDir;
    Capture capture = Capture::Pipes;
    // REQUIRES: set when capture is Capture::LogFile.
    std::filesystem::path logFile;
    // How the destructor stops a program that still runs (after closing its
    // input): SIGTERM, then SIGKILL once this much time has passed. Zero
    // sends SIGKILL at once.
    std::chrono::milliseconds stopGrace = 15s;
};

// A program started by a test. Its exit is collected by a reaper thread
// and, with pipes or a terminal, its output by reader threads, so every wait
// is on a condition with a bounded deadline. The program is killed when the
// test process dies (so a test that times out leaves nothing behind), and
// stopped by the destructor as ProcessOptions::stopGrace says. Owned by one
// test; its methods may be called from any thread.
class ChildProcess {
public:
    // Starts the program. Raises std::runtime_error when it cannot be
    // started (not built, not executable, no pipes left).
    explicit ChildProcess(const ProcessOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    const std::filesystem::path& logFile() const noexcept { return logFile_; }

    // True while the program has not ended (a stopped program is running).
    bool running() const;

    // Sends `sig` to the program; does nothing once it has ended.
    void signal(int sig);

    // Sends SIGTERM (and SIGCONT, so a stopped program sees it), waits up to
    // `grace` for the end, then SIGKILL; a zero grace sends SIGKILL at once.
    // Blocks until the program has ended. Returns its wait status (as
    // waitpid gives it); once it has ended, returns that status again.
    int terminate(std::chrono::milliseconds grace = 15s);

    // SIGKILL; blocks until the program has ended. Returns the wait status.
    int kill();

    // Blocks until the program has ended and its output is read whole, or
    // the timeout has passed. Returns the exit code, 128 + N for death by
    // signal N, or -1 when it has not ended in time.
    int wait(std::chrono::milliseconds timeout = 30s);

    // Writes to the program's standard input (a pipe or the terminal);
    // closeInput ends it. Raises std::runtime_error when the write fails.
    void write(const std::string& text);
    void closeInput();

    // Everything the program wrote to standard output so far: with a log
    // file, the whole file (output and error); on a terminal, everything.
    std::string output() const;
    // Everything written to standard error so far ("" unless with pipes).
    std::string errorOutput() const;

    // Block until `text` is in output() (or errorOutput()), the program has
    // ended and its output is read, or the timeout has passed; true when the
    // text appeared.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s);
    bool waitForErrorOutput(const std::string& text, std::chrono::milliseconds timeout = 20s);

    // The next line of standard output that no earlier call returned,
    // without its '\n'. Raises std::runtime_error when no whole line arrives
    // in time or the output ends first. REQUIRES: not Capture::LogFile.
    std::string readLine(std::chrono::milliseconds timeout);

private:
    void startReader(int fd, std::string& buffer, bool& closed);
    void reap();
    bool waitForText(const std::string& buffer, const std::string& text, std::chrono::milliseconds timeout);
    bool waitForFileText(const std::string& text, std::chrono::milliseconds timeout);
    bool drained() const;  // REQUIRES: mutex_ held

    Capture capture_;
    std::filesystem::path logFile_;
    std::chrono::milliseconds stopGrace_;
    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int input_ = -1;             // guarded by mutex_
    std::string out_;            // guarded by mutex_
    std::string err_;            // guarded by mutex_
    std::size_t lineStart_ = 0;  // guarded by mutex_: where readLine goes on
    bool outClosed_ = true;      // guarded by mutex_
    bool errClosed_ = true;      // guarded by mutex_
    bool exited_ = false;        // guarded by mutex_
    int status_ = 0;             // guarded by mutex_: the wait status once exited_
    std::vector<std::thread> threads_;
};

// The text of a wait status: "exit 0", "signal 9".
std::string describeStatus(int status);

// The exit code of a wait status: its exit code, or 128 + N for death by
// signal N.
int exitCode(int status);

struct RunResult {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs a program with pipes and no input to its end (killed after
// `timeout`, when rc is -1).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              std::chrono::milliseconds timeout = 60s);

}  // namespace CorvaneTestSupport
