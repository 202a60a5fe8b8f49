/*
 * Runs a program for a test, with its standard streams on pipes or a pseudo-terminal, and lets the
 * test wait for its output or its end. The constructor forks and then starts threads: readers
 * append what arrives to the buffers, and a reaper records the exit status. They share that state
 * with the waiting methods under one mutex, and one condition variable wakes the waiters at each
 * change. The input descriptor is used without the lock, so writing and closing belong to one
 * thread. The free functions build on this or supply ports, folders and split text.
 */
#include "ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace CorvaneTest {
namespace {

std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Entries are keyed by the text before the =, so a later one replaces an earlier one: PATH=/a in
// the environment and PATH=/b in extra leave only PATH=/b.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> out;
    for (auto& [key, entry] : vars) out.push_back(std::move(entry));
    return out;
}

// The pointers lead into the strings themselves, which must outlive them unchanged. execve needs
// the null at the end to find where the list stops.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(char** argv, char** envp) {
    // Blocked and ignored signals survive exec, so without these resets the program would inherit
    // the test's own settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv, envp);
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test, which exit would run and flush a second time.
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
    // Built before the fork because the child of a process with several threads must not allocate:
    // another thread may have held the heap's lock.
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = mergedEnvironment(options.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    if (options.terminal) {
        int master = -1;
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = forkpty(&master, nullptr, nullptr, &size);
        if (pid_ < 0) throw sysError("forkpty");
        if (pid_ == 0) execChild(argv.data(), envp.data());
        input_ = master;
        // The reader gets its own descriptor, which it closes itself, so closing input_ can't pull
        // it away during a read.
        int readFd = fcntl(master, F_DUPFD_CLOEXEC, 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        threads_.emplace_back([this, readFd] { readInto(readFd, out_, outClosed_); });
    } else {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these ends out of other programs the test starts; the copies made by
        // dup2 lack the flag and stay open in the child.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw sysError("pipe");
        }
        pid_ = fork();
        if (pid_ < 0) throw sysError("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execChild(argv.data(), envp.data());
        }
        // While the test held a write end, the readers would never see end of file.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input_ = in[1];
        // Set before the readers start, so it needs no lock. On a terminal it stays true, as there
        // is no separate error stream to wait for.
        errClosed_ = false;
        threads_.emplace_back([this, fd = out[0]] { readInto(fd, out_, outClosed_); });
        threads_.emplace_back([this, fd = err[0]] { readInto(fd, err_, errClosed_); });
    }
    threads_.emplace_back([this] {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
        // Death by SIGKILL, signal 9, gives 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        changed_.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!exited_) kill(pid_, SIGKILL);
    }
    // A program on a terminal keeps the reader waiting until the terminal
    // is closed, and the terminal's other side stays open while it runs.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    if (input_ >= 0) close(input_);
}

void ChildProcess::readInto(int fd, std::string& buffer, bool& closed) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or EIO once a terminal's program is gone
        // Taken only after the read returns, so a silent program doesn't block the other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        buffer.append(chunk, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    closed = true;
    changed_.notify_all();
}

bool ChildProcess::waitFor(const std::string& buffer, const std::string& text,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Also stops once the program has ended and its output is read whole, so a program that
        // dies early fails the wait at once instead of using up the timeout. The search covers the
        // whole buffer, so text that came before the call counts too.
        return buffer.find(text) != std::string::npos || (exited_ && outClosed_ && errClosed_);
    }) && buffer.find(text) != std::string::npos;
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(out_, text, timeout);
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(err_, text, timeout);
}

void ChildProcess::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw sysError("write to child");
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) close(input_);
    // Keeps the destructor from closing the same number again, which may belong to another file by
    // then.
    input_ = -1;
}

void ChildProcess::signal(int sig) { kill(pid_, sig); }

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout,
                           [&] { return exited_ && outClosed_ && errClosed_; })) {
        // After a timeout the program may have exited while something else still holds its output
        // open; its code is returned then, though the output may be incomplete.
        return exited_ ? exitCode_ : -1;
    }
    return exitCode_;
}

std::string ChildProcess::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
    ChildProcess child(ProcessOptions{argv, env, false});
    // A program that reads its standard input sees the end at once instead of waiting until the
    // timeout.
    child.closeInput();
    RunResult result;
    result.rc = child.wait(timeout);
    result.out = child.out();
    result.err = child.err();
    return result;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is released
    // on return, so another process can take it before the caller does.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw sysError("bind");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so the string must be writable and
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-tools-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw sysError("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A terminal turns "\n" into "\r\n", so "a\r\nb" gives "a" and "b" here. Blank lines are
        // kept.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

}  // namespace CorvaneTest
