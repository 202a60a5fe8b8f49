/*
 * Helpers for tests that need files or want to see what was logged. TempDir owns a folder for its
 * lifetime and hands out paths in it, readLines reads a text file back, and CapturingLogger stores
 * log calls as strings under a mutex.
 */
#pragma once

#include <Zul/Logger.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZulTest {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zul-test-XXXXXX").string();
        // mkdtemp replaces the X's in place and creates the folder, so path_ can be set only
        // afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor:
        // an exception leaving it would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes `content` to the file `name` in the folder; returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = file(name);
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the path is returned. Binary mode keeps "\r\n" as given.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A logger that keeps every entry as "kind|category|message"; any thread.
class CapturingLogger : public Zul::Logger {
public:
    void print(const std::string& message) override { add("print||" + message); }
    void trace(const std::string& category, const std::string& message) override {
        add("trace|" + category + "|" + message);
    }
    void warning(const std::string& message) override { add("warning||" + message); }
    void error(const std::string& message) override { add("error||" + message); }

    // Returns a copy made under the lock, so the caller can look through it while other threads go
    // on logging.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};
using CapturingLoggerPtr = ZulUtil::Handle<CapturingLogger>;

}  // namespace ZulTest
