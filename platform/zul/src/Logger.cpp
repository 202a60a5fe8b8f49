#include <Zul/Logger.h>

#include <Zul/LocalException.h>
#include <ZulUtil/Mutex.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace Zul {

namespace {

// "2026-12-22 13:41:45.123" in local time.
std::string timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis));
    return buf;
}

// Writes all of `text` to `fd`, retrying interrupted and partial writes.
// Gives up silently on any other failure: a logger has nowhere to report
// that it cannot log.
void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A logger that formats each entry as one line and writes it to a file
// descriptor with one locked write, so lines of different threads never
// interleave. Any thread may call it. It owns the descriptor when told to.
class FdLogger : public Logger {
public:
    FdLogger(int fd, bool owned, std::string prefix)
        : fd_(fd), owned_(owned), prefix_(std::move(prefix)) {}
    ~FdLogger() override {
        if (owned_) ::close(fd_);
    }
    FdLogger(const FdLogger&) = delete;
    FdLogger& operator=(const FdLogger&) = delete;

    void print(const std::string& message) override { write(message); }
    void trace(const std::string& category, const std::string& message) override {
        write(category + ": " + message);
    }
    void warning(const std::string& message) override { write("warning: " + message); }
    void error(const std::string& message) override { write("error: " + message); }

private:
    void write(const std::string& body) {
        std::string line = timestamp();
        line += ' ';
        if (!prefix_.empty()) {
            line += prefix_;
            line += ": ";
        }
        line += body;
        line += '\n';
        ZulUtil::Mutex::Lock lock(mutex_);
        writeAll(fd_, line);
    }

    const int fd_;
    const bool owned_;
    const std::string prefix_;
    ZulUtil::Mutex mutex_;  // serialises the writes of whole lines
};

}  // namespace

LoggerPtr createStderrLogger(const std::string& prefix) {
    return new FdLogger(STDERR_FILENO, false, prefix);
}

LoggerPtr createFileLogger(const std::string& path, const std::string& prefix) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        char buf[256];
        throw InitializationException(__FILE__, __LINE__,
                                      "cannot open the log file `" + path +
                                          "': " + strerror_r(error, buf, sizeof buf) +
                                          "; check that its folder exists and is writable");
    }
    return new FdLogger(fd, true, prefix);
}

Trace::Trace(const LoggerPtr& logger, const std::string& category)
    : logger_(logger), category_(category) {}

Trace::~Trace() {
    try {
        flush();
    } catch (...) {
        // A destructor must not throw; a trace line that cannot be written is lost.
    }
}

void Trace::flush() {
    std::string text = stream_.str();
    if (text.empty()) return;
    stream_.str(std::string());
    if (logger_) logger_->trace(category_, text);
}

Warning::Warning(const LoggerPtr& logger) : logger_(logger) {}

Warning::~Warning() {
    try {
        if (logger_) logger_->warning(stream_.str());
    } catch (...) {
        // A destructor must not throw; the warning is lost.
    }
}

Error::Error(const LoggerPtr& logger) : logger_(logger) {}

Error::~Error() {
    try {
        if (logger_) logger_->error(stream_.str());
    } catch (...) {
        // A destructor must not throw; the error is lost.
    }
}

}  // namespace Zul
