#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace HostTest {

// One child process with its standard output and error read through pipes.
// Every wait is bounded by a deadline. The destructor kills a child that is
// still running. Used by one test thread.
class HostProcess {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // Starts `program` with `args` (not including the program name).
    HostProcess(const std::string& program, const std::vector<std::string>& args);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Reads output until standard output contains `text` or the child's
    // output ends. Returns whether the text appeared before the deadline.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = kDefaultTimeout);

    void sendSignal(int signal);

    // Reads output until the child ends, then returns its exit code
    // (128 + N when it was killed by signal N, -1 on timeout, after
    // which the child is killed).
    int waitForExit(std::chrono::milliseconds timeout = kDefaultTimeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is available for at most `timeout`; false when both pipes
    // are closed.
    bool readSome(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace HostTest
