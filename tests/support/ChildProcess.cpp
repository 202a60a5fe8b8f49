#include "support/ChildProcess.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace CorvaneTestSupport {

namespace {

// The pause between two looks at a log file. The end of the program cuts it short, because the
// pause is a wait on changed_ and not a sleep.
constexpr auto kFilePollInterval = std::chrono::milliseconds(10);

std::runtime_error sysError(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Keyed by the name before '=', so an extra entry replaces the inherited one and the last of two
// extras with the same name wins: with "A=1" inherited and "A=2" extra, only "A=2" is passed on.
// An entry without '=' is its own key, as find returns npos and substr then takes the whole text.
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

// The result points into `strings`, which must stay alive and unchanged until the exec. The
// closing nullptr is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Resetting to -1 makes a second call do nothing; otherwise it could close an unrelated file that
// was given the same number in the meantime.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose both ends are closed on exec; the child's dup2 copies drop
// that flag on the ends it keeps.
struct Pipe {
    // An end set to -1 has been handed to another owner, and the destructor leaves it alone.
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw sysError("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// What the child does between fork and exec, prepared before the fork:
// only async-signal-safe calls are allowed there.
struct ChildSetup {
    char** argv;
    char** envp;
    const char* workDir;  // nullptr: stay
    pid_t parent;
    int stdinFd = -1;  // -1: keep (a terminal's)
    int stdoutFd = -1;
    int stderrFd = -1;

    // Exit codes 126 (setup failed) and 127 (execve failed) reach the test through wait() like any
    // code of the program itself, because after the fork no exception can get back to the test.
    [[noreturn]] void exec() const {
        // Killed with the test; a test that died before this line is gone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        // The signal mask and ignored signals survive execve, so without this reset a signal
        // blocked or ignored in the test would be so in the program too, and SIGTERM might not
        // stop it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        if (stdinFd >= 0) ::dup2(stdinFd, STDIN_FILENO);
        if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
        if (stderrFd >= 0) ::dup2(stderrFd, STDERR_FILENO);
        if (workDir != nullptr && ::chdir(workDir) != 0) ::_exit(126);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
};

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options)
    : capture_(options.capture), logFile_(options.logFile), stopGrace_(options.stopGrace) {
    if (options.argv.empty()) throw std::runtime_error("ChildProcess: no program given");
    if (::access(options.argv[0].c_str(), X_OK) != 0) {
        throw std::runtime_error("ChildProcess: cannot execute " + options.argv[0] + ": " + std::strerror(errno) +
                                 " (is it built?)");
    }
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = mergedEnvironment(options.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const std::string workDir = options.workDir.string();
    ChildSetup setup{argv.data(), envp.data(), workDir.empty() ? nullptr : workDir.c_str(), ::getpid()};

    if (capture_ == Capture::Terminal) {
        int master = -1;
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid_ < 0) throw sysError("forkpty");
        if (pid_ == 0) setup.exec();
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        input_ = master;
        outClosed_ = false;
        startReader(::fcntl(master, F_DUPFD_CLOEXEC, 0), out_, outClosed_);
    } else if (capture_ == Capture::LogFile) {
        if (logFile_.empty()) throw std::logic_error("ChildProcess: no log file given");
        int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) throw sysError("cannot open " + logFile_.string());
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        setup.stdinFd = devnull;
        setup.stdoutFd = log;
        setup.stderrFd = log;
        pid_ = ::fork();
        if (pid_ == 0) setup.exec();
        const int forkError = errno;
        closeFd(log);
        closeFd(devnull);
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(forkError));
    } else {
        Pipe in, out, err;
        setup.stdinFd = in.read;
        setup.stdoutFd = out.write;
        setup.stderrFd = err.write;
        pid_ = ::fork();
        if (pid_ < 0) throw sysError("fork");
        if (pid_ == 0) setup.exec();
        input_ = in.write;
        in.write = -1;
        outClosed_ = false;
        errClosed_ = false;
        startReader(out.read, out_, outClosed_);
        out.read = -1;
        startReader(err.read, err_, errClosed_);
        err.read = -1;
    }
    threads_.emplace_back([this] { reap(); });
}

ChildProcess::~ChildProcess() {
    closeInput();
    terminate(stopGrace_);
    // Readers end once the program's side of their pipe or terminal closes.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

// The thread owns `fd` and closes it. It reads without the mutex, so a silent program blocks no
// other method, and locks only to append. `closed` is set after the last append, so whoever sees
// it true also sees the whole buffer.
void ChildProcess::startReader(int fd, std::string& buffer, bool& closed) {
    threads_.emplace_back([this, fd, &buffer, &closed] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // end of file, or EIO once a terminal's program is gone
            std::lock_guard<std::mutex> lock(mutex_);
            buffer.append(chunk, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        closed = true;
        changed_.notify_all();
    });
}

void ChildProcess::reap() {
    // Waits without reaping first, then reaps under the mutex: signal()
    // checks exited_ under the same mutex, so it never reaches a process id
    // that was freed and handed to another program.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    exited_ = true;
    changed_.notify_all();
}

bool ChildProcess::drained() const { return exited_ && outClosed_ && errClosed_; }

bool ChildProcess::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !exited_;
}

void ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exited_) ::kill(pid_, sig);
}

// The inner block releases the mutex before kill() locks it again, as std::mutex cannot be locked
// twice by one thread. If the program ends in between, kill() finds exited_ set and sends nothing.
int ChildProcess::terminate(std::chrono::milliseconds grace) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (exited_) return status_;
        if (grace.count() > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);
            if (changed_.wait_for(lock, grace, [&] { return exited_; })) return status_;
        }
    }
    return kill();
}

int ChildProcess::kill() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!exited_) ::kill(pid_, SIGKILL);
    changed_.wait(lock, [&] { return exited_; });
    return status_;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return drained(); });
    // Tests exited_ and not drained(): if a background process still holds the output pipe open,
    // the full timeout passes, but the program's own exit code is still returned.
    return exited_ ? exitCode(status_) : -1;
}

// A write may take only part of the text: if 4 of 10 bytes are accepted, `done` is 4 and the next
// round sends the other 6.
void ChildProcess::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw sysError("write to child");
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeInput() { closeFd(input_); }

std::string ChildProcess::output() const {
    if (capture_ == Capture::LogFile) {
        std::ifstream in(logFile_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::errorOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool ChildProcess::waitForText(const std::string& buffer, const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return buffer.find(text) != std::string::npos || drained(); }) &&
           buffer.find(text) != std::string::npos;
}

bool ChildProcess::waitForFileText(const std::string& text, std::chrono::milliseconds timeout) {
    // A file gives no notice of a write: look again every few milliseconds,
    // and once more after the end, since the program may have written and
    // left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        // The search above may have run just before the program's last write, so one more look
        // after the end settles the answer.
        if (exited_) {
            lock.unlock();
            return output().find(text) != std::string::npos;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        changed_.wait_for(lock, kFilePollInterval, [&] { return exited_; });
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    if (capture_ == Capture::LogFile) return waitForFileText(text, timeout);
    return waitForText(out_, text, timeout);
}

bool ChildProcess::waitForErrorOutput(const std::string& text, std::chrono::milliseconds timeout) {
    // Both streams go to the same file, so this finds text from standard output as well.
    if (capture_ == Capture::LogFile) return waitForFileText(text, timeout);
    return waitForText(err_, text, timeout);
}

std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
    if (capture_ == Capture::LogFile) {
        throw std::logic_error("ChildProcess::readLine: the output goes to a log file");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t end = std::string::npos;
    const bool ready = changed_.wait_for(lock, timeout, [&] {
        // With "one\ntwo\n" and lineStart_ 0, `end` is 3, "one" is returned and lineStart_ becomes
        // 4; the next call finds 7 and returns "two". Complete lines are still handed out after
        // the output has closed, because the search comes first. A timeout leaves lineStart_
        // alone, so a later call can return the line.
        end = out_.find('\n', lineStart_);
        return end != std::string::npos || outClosed_;
    });
    if (!ready) throw std::runtime_error("no line from the child process in time");
    if (end == std::string::npos) throw std::runtime_error("child output ended");
    std::string line = out_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return line;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Death by signal 9 gives 137, the same as a program that exits with 137; describeStatus tells the
// two apart.
int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.argv = argv;
    options.env = env;
    // A program that outlasts the timeout is killed at once by the destructor. By then `result`
    // holds rc -1 and the output read so far.
    options.stopGrace = 0ms;
    ChildProcess child(options);
    child.closeInput();
    RunResult result;
    result.rc = child.wait(timeout);
    result.out = child.output();
    result.err = child.errorOutput();
    return result;
}

}  // namespace CorvaneTestSupport
