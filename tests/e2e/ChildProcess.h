#pragma once

// The end-to-end spelling of the shared child process, for test programs
// that compile ChildProcess.cpp beside them instead of linking
// corvane_test_support. New code uses "support/ChildProcess.h".

#include "support/ChildProcess.h"

#include <filesystem>
#include <string>
#include <vector>

namespace CorvaneE2E {

// A program whose standard output and standard error go, appended, to
// `logFile`, started in `workDir`; see CorvaneTestSupport::ChildProcess.
class ChildProcess : public CorvaneTestSupport::ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                 const std::filesystem::path& workDir)
        : CorvaneTestSupport::ChildProcess(options(argv, logFile, workDir)) {}

private:
    static CorvaneTestSupport::ProcessOptions options(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& logFile,
                                                      const std::filesystem::path& workDir) {
        CorvaneTestSupport::ProcessOptions o;
        o.argv = argv;
        o.workDir = workDir;
        o.capture = CorvaneTestSupport::Capture::LogFile;
        o.logFile = logFile;
        return o;
    }
};

using CorvaneTestSupport::describeStatus;

}  // namespace CorvaneE2E
