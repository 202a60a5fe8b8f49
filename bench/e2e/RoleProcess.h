#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace CorvaneBench {

// This program started again in another role (publisher or subscriber),
// talking back one line at a time on its standard output. Owned by the
// coordinating thread. The child is killed if it is still running when the
// object goes, and when the coordinator dies.
class RoleProcess {
public:
    // Starts /proc/self/exe with `args`. Raises std::runtime_error when it
    // cannot be started.
    explicit RoleProcess(const std::vector<std::string>& args);
    ~RoleProcess();
    RoleProcess(const RoleProcess&) = delete;
    RoleProcess& operator=(const RoleProcess&) = delete;

    // Blocks until the child wrote a whole line and returns it without the
    // newline. Raises std::runtime_error when the child ends first or the
    // timeout passes.
    std::string readLine(std::chrono::milliseconds timeout);

    // Blocks until the child ended; returns its exit code (128 + signal).
    int wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
};

}  // namespace CorvaneBench
