/*
 * Runs a program as a child with its standard output and error on two pipes and gathers each into
 * its own string. Nothing reads in the background: output moves only while waitForOutput or
 * waitForExit runs, both through readSome, so a child that writes a lot can block between calls. A
 * descriptor of -1 means a closed pipe, and a pid_ of -1 means there is no child left to signal or
 * reap.
 */
#include "HostProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace HostTest {

namespace {

// Resetting the caller's variable makes a second close harmless, and poll skips negative
// descriptors.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec drops the original pipe ends in the child; the copies that dup2 puts on
    // descriptors 1 and 2 do not inherit the flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so words must be complete before this loop and
    // outlive the spawn call.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write ends must go too: while one is open, the read side never sees end of file
    // and waitForExit would run into its deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (error != 0) {
        pid_ = -1;
        closeFd(outFd_);
        closeFd(errFd_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
}

HostProcess::~HostProcess() {
    // The check matters because kill with -1 would signal every process it may reach. The wait
    // after SIGKILL leaves no zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFd(outFd_);
    closeFd(errFd_);
}

bool HostProcess::readSome(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
        return false;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    // A timeout or an interrupted poll also returns true; false means only that both pipes were
    // already closed, so callers keep their own deadline.
    if (ready <= 0) {
        return true;
    }
    int* fdOf[2] = {&outFd_, &errFd_};
    std::string* textOf[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, a hang-up included, so output left in the pipe is collected
        // before read returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            textOf[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            closeFd(*fdOf[i]);
        }
    }
    return true;
}

bool HostProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers all standard output so far, so text that arrived before this call matches
    // at once.
    while (out_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(left)) {
            return out_.find(text) != std::string::npos;
        }
    }
    return true;
}

void HostProcess::sendSignal(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

int HostProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Drain both pipes first: the child may block writing to a full one.
    while (outFd_ >= 0 || errFd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // On a timeout the child keeps running and pid_ is kept, so the caller can wait again or
        // send a signal.
        if (left.count() <= 0) {
            return -1;
        }
        readSome(left);
    }
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the pid may be reused, so it is forgotten before the destructor or
            // sendSignal could hit another process.
            pid_ = -1;
            // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137, as in a shell.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        // The pipes are closed, so the child is exiting; poll briefly.
        ::poll(nullptr, 0, 10);
    }
}

}  // namespace HostTest
