#pragma once

#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <sstream>
#include <string>
#include <string_view>

namespace Zul {

// Where the runtime and its services write what they have to say. Every
// method may be called from any thread; each call writes one whole entry.
class ZUL_API Logger : public ZulUtil::Shared {
public:
    virtual void print(const std::string& message) = 0;
    virtual void trace(const std::string& category, const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
};
using LoggerPtr = ZulUtil::Handle<Logger>;

// How the default loggers write an entry (property Zul.LogFormat).
//   Text: "2026-12-22 13:41:45.123 corvane: Topic: Subscribe: ..." (local
//         time; the program's prefix only when not empty)
//   Json: one JSON object per line, keys in this order:
//         {"time":"2026-12-22T12:41:45.123Z","program":"corvane",
//          "kind":"trace","category":"Topic","message":"Subscribe: ..."}
//         time in UTC; kind "print", "trace", "warning" or "error";
//         "category" only for traces.
// Either way an entry is exactly one line: line breaks inside a message are
// joined (see oneLine).
enum class LogFormat { Text, Json };

// "text" or "json" (ASCII case ignored); raises InitializationException,
// naming the property Zul.LogFormat, for anything else.
ZUL_API LogFormat parseLogFormat(const std::string& text);

// The default logger: one line per entry on standard error; lines from
// different threads never interleave.
ZUL_API LoggerPtr createStderrLogger(const std::string& prefix, LogFormat format = LogFormat::Text);

// The same lines appended to a file (raises InitializationException when it
// cannot be opened).
ZUL_API LoggerPtr createFileLogger(const std::string& path, const std::string& prefix,
                                   LogFormat format = LogFormat::Text);

// `text` as one line: each line break, with the blanks around it, becomes
// "; " (none at either end), and other control bytes but tab are written
// as \xHH. What every default logger does to a message.
//     oneLine("Zul::Kind\nid: x") == "Zul::Kind; id: x"
ZUL_API std::string oneLine(std::string_view text);

// Collects a trace line and hands it to the logger, under its category,
// when it goes out of scope.
//     Zul::Trace out(traceLevels->logger, traceLevels->topicCategory);
//     out << "Subscribe: " << id;
class ZUL_API Trace {
public:
    Trace(const LoggerPtr& logger, const std::string& category);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    template <typename T>
    Trace& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    Trace& operator<<(std::ostream& (*manip)(std::ostream&)) {
        manip(stream_);
        return *this;
    }

    // Hands what was collected so far to the logger now.
    void flush();

private:
    LoggerPtr logger_;
    std::string category_;
    std::ostringstream stream_;
};

// Like Trace, for warnings.
class ZUL_API Warning {
public:
    explicit Warning(const LoggerPtr& logger);
    ~Warning();
    Warning(const Warning&) = delete;
    Warning& operator=(const Warning&) = delete;

    template <typename T>
    Warning& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

private:
    LoggerPtr logger_;
    std::ostringstream stream_;
};

// Like Trace, for errors.
class ZUL_API Error {
public:
    explicit Error(const LoggerPtr& logger);
    ~Error();
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    template <typename T>
    Error& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

private:
    LoggerPtr logger_;
    std::ostringstream stream_;
};

}  // namespace Zul
