// The README's tour, run as a user pastes it: every command line of its
// shell blocks, in order, in one shell, against a service started as
// start.sh starts it. The tour's fixed ports (10000 and 10001 of the
// default configuration, 11000 and 11001 of the second instance) are
// replaced by free ones, in the tour and in the configuration, so that the
// test can run beside anything else; the admin tool finds the first
// service through that configuration (ZUL_CONFIG), as it finds the default
// one without it.

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

using namespace CorvaneTestSupport;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << text;
}

// The shell blocks of the section that starts with `heading`, joined.
std::string shellBlocksOf(const std::string& markdown, const std::string& heading) {
    const auto start = markdown.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    const auto end = markdown.find("\n## ", start + 1);
    const std::string section = markdown.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string script;
    std::istringstream in(section);
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "```sh") {
            inBlock = true;
        } else if (line == "```") {
            inBlock = false;
        } else if (inBlock) {
            script += line + "\n";
        }
    }
    return script;
}

// Replaces each whole number of `ports` (not a part of a longer number).
std::string withPorts(const std::string& text, const std::map<std::string, std::string>& ports) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) &&
            (i == 0 || !std::isdigit(static_cast<unsigned char>(text[i - 1])))) {
            std::size_t j = i;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            const std::string number = text.substr(i, j - i);
            auto p = ports.find(number);
            out += p == ports.end() ? number : p->second;
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Kills what the tour's shell left running in `dir` (a second instance
// whose "kill" line was never reached): processes whose working folder it
// is, all started by this test, but for `keep`.
void killLeftIn(const std::filesystem::path& dir, pid_t keep) {
    std::error_code ec;
    const auto wanted = std::filesystem::canonical(dir, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == keep) continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "cwd", linkError) == wanted && !linkError) {
            ::kill(pid, SIGKILL);
        }
    }
}

TEST(ReadmeTourTest, EveryLineWorksAsPasted) {
    const std::string tour = shellBlocksOf(readFile(CORVANE_SOURCE_DIR "/README.md"), "## A short tour");
    ASSERT_NE(tour, "") << "README.md has no section \"## A short tour\" with shell blocks";

    std::map<std::string, std::string> ports;
    for (const char* fixed : {"10000", "10001", "11000", "11001"}) {
        ports[fixed] = std::to_string(freeLoopbackPort());
    }
    TempDir top("corvane-tour");
    const auto& dir = top.path();
    writeFile(dir / "config/corvane.conf", withPorts(readFile(CORVANE_SOURCE_DIR "/config/corvane.conf"), ports));
    std::filesystem::create_directories(dir / "build");
    std::filesystem::create_symlink(CORVANE_BUILD_DIR, dir / "build/release");
    const std::vector<std::string> env = {"HOME=" + dir.string(),
                                          "ZUL_CONFIG=" + (dir / "config/corvane.conf").string()};

    // What ./start.sh runs once it has built.
    ProcessOptions service;
    service.argv = {(dir / "build/release/bin/tessary").string(), "--Zul.Config=config/corvane.conf"};
    service.env = env;
    service.workDir = dir;
    service.capture = Capture::LogFile;
    service.logFile = dir / "service.log";
    ChildProcess host(service);
    ASSERT_TRUE(host.waitForOutput("tessary: ready")) << host.output();

    // One shell, reading the lines as they were pasted; the first failing
    // command ends it.
    ProcessOptions shell;
    shell.argv = {"/bin/bash", "-e"};
    shell.env = env;
    shell.workDir = dir;
    ChildProcess session(shell);
    session.write(withPorts(tour, ports));
    session.closeInput();
    const int rc = session.wait(std::chrono::seconds(60));
    killLeftIn(dir, host.pid());
    const std::string out = session.output();
    const std::string failure = "tour:\n" + withPorts(tour, ports) + "\noutput:\n" + out + "\nerrors:\n" +
                                session.errorOutput() + "\nservice:\n" + host.output();
    ASSERT_EQ(rc, 0) << failure;

    // The listener printed the published event, list the topic, links the
    // link to the second instance.
    EXPECT_NE(out.find(" report Idempotent {cost=1} string \"sunny\"\n"), std::string::npos) << failure;
    // (The listener runs in the background: its line may come before or
    // after those of the commands that follow it.)
    EXPECT_TRUE(out.rfind("weather\n", 0) == 0 || out.find("\nweather\n") != std::string::npos) << failure;
    EXPECT_NE(out.find("weather  5  weather @ tcp://127.0.0.1:" + ports["11000"] + "\n"), std::string::npos) << failure;
    EXPECT_NE(readFile(dir / "listen.log").find("received 1 event\n"), std::string::npos) << failure;
    EXPECT_EQ(session.errorOutput(), "") << failure;
}

}  // namespace
