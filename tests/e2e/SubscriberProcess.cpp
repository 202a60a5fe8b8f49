/*
 * Starts the subscriber helper as a child process and takes its proxy text from the log file that
 * captures its output. The constructor waits twice, first for the marker and then for the newline
 * that ends its line, so an object that was built has its proxy text.
 */
#include "e2e/SubscriberProcess.h"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace CorvaneE2E {

SubscriberProcess::SubscriberProcess(const std::filesystem::path& folder, const std::string& name) {
    CorvaneTestSupport::ProcessOptions options;
    options.argv = {CORVANE_E2E_SUBSCRIBER, "--E2E.Name=" + name};
    options.workDir = folder;
    options.capture = CorvaneTestSupport::Capture::LogFile;
    options.logFile = folder / (name + ".log");
    process_ = std::make_unique<ChildProcess>(options);
    const std::string marker = "proxy: ";
    if (!process_->waitForOutput(marker, std::chrono::seconds(20))) {
        throw std::runtime_error("subscriber " + name + " did not start; its output:\n" + process_->output());
    }
    // The line is written whole with one flush; wait for its end too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::string out = process_->output();
        auto begin = out.find(marker);
        // Searched from the marker on, so a newline in earlier output is not taken for the end.
        // With "proxy: abc" at offset 0, end is 10 and the text has 10 - 0 - 7 = 3 characters.
        auto end = out.find('\n', begin);
        if (end != std::string::npos) {
            proxyText_ = out.substr(begin + marker.size(), end - begin - marker.size());
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("subscriber " + name + " wrote no whole proxy line");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace CorvaneE2E
