#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CorvaneTest {

using namespace std::chrono_literals;

struct ProcessOptions {
    std::vector<std::string> argv;
    // "KEY=VALUE" entries added to (or replacing those of) the test's
    // environment.
    std::vector<std::string> env;
    // Run on a pseudo-terminal: stdin, stdout and stderr are its one side,
    // and everything the program writes lands in out().
    bool terminal = false;
};

// A program started by a test, with its standard output and error
// collected by reader threads and its exit collected by a reaper thread.
// The destructor kills it if it still runs. Used by the test's thread.
class ChildProcess {
public:
    explicit ChildProcess(const ProcessOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Block until `text` has appeared in standard output (or error) or the
    // timeout has passed; true when it appeared.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 20s);
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 20s);

    // Writes to the program's standard input; closeInput ends it.
    void write(const std::string& text);
    void closeInput();

    void signal(int sig);

    // Blocks until the program has ended (and its output is read whole) or
    // the timeout has passed. The exit code, 128 + N for death by signal N,
    // or -1 when it is still running.
    int wait(std::chrono::milliseconds timeout = 30s);

    std::string out() const;
    std::string err() const;

private:
    void readInto(int fd, std::string& buffer, bool& closed);
    bool waitFor(const std::string& buffer, const std::string& text,
                 std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;          // guarded by mutex_
    std::string err_;          // guarded by mutex_
    bool outClosed_ = false;   // guarded by mutex_
    bool errClosed_ = true;    // guarded by mutex_
    bool exited_ = false;      // guarded by mutex_
    int exitCode_ = -1;        // guarded by mutex_
    std::vector<std::thread> threads_;
};

struct RunResult {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after `timeout`).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              std::chrono::milliseconds timeout = 60s);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A fresh directory under the system's temporary folder, removed with its
// content by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace CorvaneTest
