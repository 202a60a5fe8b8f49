/*
 * Runs a tessary service as a child process and gives tests control over its settings, ports and
 * life. Settings collect in a property map, which each start turns into a config file or
 * command-line options, so a change made while the program runs takes effect at the next start. A
 * start returns once the ready line is in the log. Each counted start has its own numbered log
 * file, and log() joins them in order.
 */
#include "support/TessaryProcess.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/FreePort.h"

namespace CorvaneTestSupport {

namespace {

const char* const kReadyLine = "tessary: ready";

// The state letter of /proc/PID/stat ('T' once a SIGSTOP has taken effect),
// or 0 when the process is gone. The letter follows the command name, which
// is in parentheses and may itself hold spaces or parentheses.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    // The state letter sits two characters after the last ')': in "42 (a b) S" that is index 7, so
    // the letter is at index 9.
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

}  // namespace

std::string tessaryPath() { return CORVANE_TEST_TESSARY; }

TessaryProcess::TessaryProcess(const std::filesystem::path& home, const std::string& serviceName)
    : home_(home), serviceName_(serviceName), program_(tessaryPath()), managerPort_(0), publishPort_(0) {
    properties_["Tessary.Service." + serviceName_] = "corvane";
    choosePorts();
    properties_["Durolith.Home"] = databaseHome().string();
    // The shortest flush interval keeps batched deliveries and link
    // forwards quick in tests.
    properties_[serviceName_ + ".Flush.Timeout"] = "100";
}

TessaryProcess::~TessaryProcess() = default;

void TessaryProcess::choosePorts() {
    managerPort_ = freeLoopbackPort();
    publishPort_ = freeLoopbackPort();
    setEndpoints();
}

void TessaryProcess::setAddress(const std::string& address) {
    address_ = address;
    setEndpoints();
}

// Must run after each change of address or port, since the properties hold finished endpoint
// strings. Publishing uses one port number for both TCP and UDP, which works because
// freeLoopbackPort checks both kinds.
void TessaryProcess::setEndpoints() {
    const std::string& n = serviceName_;
    const std::string host = address_ + ":";
    properties_[n + ".TopicManager.Endpoints"] = "tcp://" + host + std::to_string(managerPort_);
    properties_[n + ".Publish.Endpoints"] =
        "tcp://" + host + std::to_string(publishPort_) + ", udp://" + host + std::to_string(publishPort_);
}

void TessaryProcess::setProperty(const std::string& key, const std::string& value) {
    // An empty value removes the key, so a property cannot be set to an empty string this way.
    if (value.empty()) {
        properties_.erase(key);
    } else {
        properties_[key] = value;
    }
}

void TessaryProcess::setTraceLevel(const std::string& category, int level) {
    setProperty(serviceName_ + ".Trace." + category, std::to_string(level));
}

void TessaryProcess::writeConfig(const std::filesystem::path& file) const {
    std::ofstream out(file);
    for (const auto& [key, value] : properties_) out << key << " = " << value << "\n";
    // Checked after the loop because a stream that failed to open or write stays failed, so one
    // test covers both.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> TessaryProcess::commandLine() const {
    std::vector<std::string> argv = launcher_;
    if (baseConfig_.empty()) {
        const auto config = home_ / "tessary.conf";
        writeConfig(config);
        argv.insert(argv.end(), {program_, "--Zul.Config=" + config.string()});
        return argv;
    }
    // A base config is passed as it stands and not rewritten; the properties follow as separate
    // options.
    argv.insert(argv.end(), {program_, "--Zul.Config=" + baseConfig_.string()});
    for (const auto& [key, value] : properties_) argv.push_back("--" + key + "=" + value);
    return argv;
}

void TessaryProcess::start(std::chrono::milliseconds deadline) {
    // A port found free may be taken by a test program running beside this
    // one before the host binds it. The first start, which nothing points
    // to yet, then tries again on other ports; a restart keeps its ports,
    // since stored links name them.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            startOnce(deadline);
            return;
        } catch (const std::runtime_error& ex) {
            const bool portTaken = std::string(ex.what()).find("Address already in use") != std::string::npos;
            // startOnce counts the start before launching, so 1 means the first one. The port test
            // works on the message because startOnce puts the program's output into it.
            if (starts_ != 1 || !portTaken || attempt == kAttempts) throw;
            // Makes the next attempt count as the first again, so it may retry too and appends to
            // the same tessary-1.log.
            starts_ = 0;
            choosePorts();
        }
    }
}

void TessaryProcess::startOnce(std::chrono::milliseconds deadline) {
    // A logic_error is not a runtime_error, so it passes the retry loop in start() untouched.
    if (running()) throw std::logic_error("TessaryProcess::start: already running");
    std::filesystem::create_directories(databaseHome());
    ++starts_;
    ProcessOptions options;
    options.argv = commandLine();
    options.workDir = home_;
    options.capture = Capture::LogFile;
    options.logFile = home_ / ("tessary-" + std::to_string(starts_) + ".log");
    process_ = std::make_unique<ChildProcess>(options);
    if (!process_->waitForOutput(kReadyLine, deadline)) {
        const bool ended = !process_->running();
        // On an ended program terminate() only returns the stored status, giving for example
        // "ended (exit 1)".
        std::string why = ended ? "ended (" + describeStatus(process_->terminate()) + ")" : "was not ready in time";
        // Ends a program that was merely slow, so the output quoted below is final and a retry
        // does not find it still running.
        process_->terminate();
        throw std::runtime_error("tessary for service " + serviceName_ + " " + why + "; its output:\n" +
                                 process_->output());
    }
}

int TessaryProcess::stop() { return process_ ? process_->terminate() : 0; }
int TessaryProcess::kill() { return process_ ? process_->kill() : 0; }
// Needs an earlier start, as does resume(): both use process_ without a check.
void TessaryProcess::suspend() {
    process_->signal(SIGSTOP);
    // The signal takes effect asynchronously: wait (bounded) until the
    // process is stopped, so that it cannot answer one more request first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const char state = processState(process_->pid());
        // 'T' is stopped by a signal, 't' stopped by a tracer, and 0 means the process is gone, so
        // there is nothing left to wait for.
        if (state == 'T' || state == 't' || state == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("tessary (pid " + std::to_string(process_->pid()) +
                             ") did not stop within 5 s of SIGSTOP");
}
void TessaryProcess::resume() { process_->signal(SIGCONT); }

bool TessaryProcess::running() const { return process_ && process_->running(); }
pid_t TessaryProcess::pid() const { return process_ ? process_->pid() : -1; }

std::string TessaryProcess::managerProxyText() const {
    return serviceName_ + "/TopicManager @ tcp://" + address_ + ":" + std::to_string(managerPort_);
}

std::string TessaryProcess::log() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i) {
        std::ifstream in(home_ / ("tessary-" + std::to_string(i) + ".log"), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// Covers the latest start only, whereas log() covers them all.
std::string TessaryProcess::currentLog() const { return process_ ? process_->output() : ""; }

bool TessaryProcess::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
    return process_ && process_->waitForOutput(needle, timeout);
}

std::vector<std::string> traceLines(const std::string& log, const std::string& category) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    // The leading space keeps a category from matching the tail of a longer name: for "Link", the
    // line "x Link: made" gives "made", while "x MyLink: made" is skipped.
    const std::string marker = " " + category + ": ";
    for (std::string line; std::getline(in, line);) {
        auto pos = line.find(marker);
        if (pos != std::string::npos) lines.push_back(line.substr(pos + marker.size()));
    }
    return lines;
}

}  // namespace CorvaneTestSupport
