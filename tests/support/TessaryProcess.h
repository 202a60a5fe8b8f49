#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace CorvaneTestSupport {

// One service host process running the event service, for end-to-end
// tests. It has its own folder (configuration, logs, database home) and its
// own loopback ports, both kept across stop() and start(), so a restarted
// service comes back with its store and on the addresses its links point
// to. Its output goes to one log file per start in its folder. Owned by one
// test thread.
class TessaryProcess {
public:
    // `home` must exist and belong to this service alone. `serviceName` is
    // the name the host gives the service (it prefixes the adapters, the
    // manager's identity and the trace properties).
    explicit TessaryProcess(const std::filesystem::path& home, const std::string& serviceName = "Corvane");
    // Stops the process (SIGTERM, then SIGKILL).
    ~TessaryProcess();
    TessaryProcess(const TessaryProcess&) = delete;
    TessaryProcess& operator=(const TessaryProcess&) = delete;

    // The host executable of the next start (the build's by default), for
    // a test of an installed copy.
    void setProgram(const std::string& path) { program_ = path; }
    // A configuration file the next start reads first, such as the shipped
    // default. The properties set here are then given on the host's command
    // line, where they win over the file; without one they are written to
    // "tessary.conf" in the home folder.
    void setBaseConfig(const std::filesystem::path& file) { baseConfig_ = file; }
    // The address both adapters listen on and the manager's proxy names
    // (127.0.0.1 by default); the ports stay.
    void setAddress(const std::string& address);
    // A command the host is started through, such as one that enters a
    // network namespace ("nsenter --net=... --"); empty by default.
    void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Sets a property of the next start; an empty value removes it.
    void setProperty(const std::string& key, const std::string& value);
    // Sets the service's trace level of one category ("TopicManager",
    // "Topic", "Flush", "Subscriber") for the next start.
    void setTraceLevel(const std::string& category, int level);

    // Writes the configuration, starts the host and blocks until it prints
    // "tessary: ready". Raises std::runtime_error, with the host's output,
    // when it ends or is not ready within the deadline.
    // REQUIRES: not running.
    void start(std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // SIGTERM; blocks until the process ended (SIGKILL after a grace
    // period). Returns its wait status.
    int stop();
    // SIGKILL, for a crash.
    int kill();
    // SIGSTOP, returning once the process is stopped (bounded); SIGCONT.
    void suspend();
    void resume();

    bool running() const;
    pid_t pid() const;

    const std::string& serviceName() const noexcept { return serviceName_; }
    int managerPort() const noexcept { return managerPort_; }
    int publishPort() const noexcept { return publishPort_; }
    const std::filesystem::path& home() const noexcept { return home_; }
    std::filesystem::path databaseHome() const { return home_ / "db"; }

    // "<name>/TopicManager @ tcp://<address>:<port>"
    std::string managerProxyText() const;

    // The output of every start so far, oldest first.
    std::string log() const;
    // The output of the current (or last) start only.
    std::string currentLog() const;
    // Blocks until `needle` is in the current start's output, the process
    // ended or the timeout passed; true when it appeared.
    bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    // Draws new free ports for both adapters.
    void choosePorts();
    void setEndpoints();
    void startOnce(std::chrono::milliseconds deadline);
    void writeConfig(const std::filesystem::path& file) const;
    std::vector<std::string> commandLine() const;

    std::filesystem::path home_;
    std::string serviceName_;
    std::string program_;
    std::filesystem::path baseConfig_;
    std::string address_ = "127.0.0.1";
    std::vector<std::string> launcher_;
    int managerPort_;
    int publishPort_;
    std::map<std::string, std::string> properties_;
    int starts_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The path of the host executable built with the tests.
std::string tessaryPath();

// The messages of the trace lines of `category` in a host log: for a log
// line "... Topic: Subscribe: x", category "Topic" gives "Subscribe: x".
std::vector<std::string> traceLines(const std::string& log, const std::string& category);

}  // namespace CorvaneTestSupport
