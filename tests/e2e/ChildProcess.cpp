#include "e2e/ChildProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace CorvaneE2E {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& logFile,
                           const std::filesystem::path& workDir)
    : logFile_(logFile) {
    if (argv.empty()) throw std::runtime_error("ChildProcess: no program given");
    if (::access(argv[0].c_str(), X_OK) != 0) {
        throw std::runtime_error("ChildProcess: cannot execute " + argv[0] + ": " +
                                 std::strerror(errno) + " (is it built?)");
    }
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string logPath = logFile.string();
    const std::string dir = workDir.string();
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    try {
        terminate();
    } catch (...) {
        // A destructor must not throw; the child was killed by terminate's
        // fallback or is already gone.
    }
}

int ChildProcess::reap(bool block) {
    if (reaped_) return pid_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
    }
    return r;
}

bool ChildProcess::running() {
    reap(false);
    return !reaped_;
}

void ChildProcess::signal(int sig) {
    if (reaped_) throw std::logic_error("ChildProcess::signal: the program has already ended");
    ::kill(pid_, sig);
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return status_;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(kPollInterval);
    }
    return kill();
}

int ChildProcess::kill() {
    if (pid_ <= 0 || reaped_) return status_;
    ::kill(pid_, SIGKILL);
    reap(true);
    return status_;
}

std::string ChildProcess::output() const {
    std::ifstream in(logFile_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ChildProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(needle) != std::string::npos) return true;
        // One last look after the end: the program may have written and left.
        if (!running()) return output().find(needle) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace CorvaneE2E
