#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/StringUtil.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "2026-12-22T12:41:45.123Z", in UTC.
std::string utcTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
    return buf;
}

// A JSON string literal; control bytes as \u00XX, other bytes as they are
// (the messages are UTF-8 or plain bytes; oneLine has run already).
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            ZulUtil::appendHexByte(out, c, "\\u00");
        } else {
            out += ch;
        }
    }
    out += '"';
}

// A logger that formats each entry as one line and writes it to a file
// descriptor with one locked write, so lines of different threads never
// interleave. Any thread may call it. It owns the descriptor when told to.
class FdLogger : public Logger {
public:
    FdLogger(int fd, bool owned, std::string prefix, LogFormat format)
        : fd_(fd), owned_(owned), prefix_(std::move(prefix)), format_(format) {}
    ~FdLogger() override {
        if (owned_) ::close(fd_);
    }
    FdLogger(const FdLogger&) = delete;
    FdLogger& operator=(const FdLogger&) = delete;

    void print(const std::string& message) override { write("print", nullptr, message); }
    void trace(const std::string& category, const std::string& message) override { write("trace", &category, message); }
    void warning(const std::string& message) override { write("warning", nullptr, message); }
    void error(const std::string& message) override { write("error", nullptr, message); }

private:
    void write(const char* kind, const std::string* category, const std::string& message) {
        const std::string text = oneLine(message);
        std::string line;
        if (format_ == LogFormat::Json) {
            line = "{\"time\":\"" + utcTimestamp() + "\",\"program\":";
            appendJsonString(line, prefix_);
            line += ",\"kind\":\"";
            line += kind;
            line += '"';
            if (category) {
                line += ",\"category\":";
                appendJsonString(line, oneLine(*category));
            }
            line += ",\"message\":";
            appendJsonString(line, text);
            line += '}';
        } else {
            line = timestamp();
            line += ' ';
            if (!prefix_.empty()) {
                line += prefix_;
                line += ": ";
            }
            if (category) {
                line += oneLine(*category);
                line += ": ";
            } else if (kind[0] == 'w' || kind[0] == 'e') {
                line += kind;
                line += ": ";
            }
            line += text;
        }
        line += '\n';
        ZulUtil::Mutex::Lock lock(mutex_);
        writeAll(fd_, line);
    }

    const int fd_;
    const bool owned_;
    const std::string prefix_;
    const LogFormat format_;
    ZulUtil::Mutex mutex_;  // serialises the writes of whole lines
};

}  // namespace

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        if (ch == '\n' || ch == '\r') {
            // The break and the blanks around it become one separator; a
            // break at either end of the text is dropped.
            while (!out.empty() && isBlank(out.back())) out.pop_back();
            while (i < text.size() && (text[i] == '\n' || text[i] == '\r' || isBlank(text[i]))) {
                ++i;
            }
            if (!out.empty() && i < text.size()) out += "; ";
            continue;
        }
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && ch != '\t') || c == 0x7f) {
            ZulUtil::appendHexByte(out, c, "\\x");
        } else {
            out += ch;
        }
        ++i;
    }
    return out;
}

LogFormat parseLogFormat(const std::string& text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.empty() || lower == "text") return LogFormat::Text;
    if (lower == "json") return LogFormat::Json;
    throw InitializationException(__FILE__, __LINE__,
                                  "Zul.LogFormat = \"" + text +
                                      "\" is not a log format; use "
                                      "text or json");
}

LoggerPtr createStderrLogger(const std::string& prefix, LogFormat format) {
    return new FdLogger(STDERR_FILENO, false, prefix, format);
}

LoggerPtr createFileLogger(const std::string& path, const std::string& prefix, LogFormat format) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        char buf[256];
        throw InitializationException(__FILE__, __LINE__,
                                      "cannot open the log file `" + path + "': " + strerror_r(error, buf, sizeof buf) +
                                          "; check that its folder exists and is writable");
    }
    return new FdLogger(fd, true, prefix, format);
}

Trace::Trace(const LoggerPtr& logger, const std::string& category) : logger_(logger), category_(category) {}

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
