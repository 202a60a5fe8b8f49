#pragma once

#include <filesystem>
#include <string>

namespace CorvaneTestSupport {

// A fresh folder under the system's temporary folder, named
// "<prefix>-XXXXXX", removed with everything in it when the object goes
// (unless CORVANE_E2E_KEEP is set in the environment, for looking at a
// failed run's logs and store). Owned by one test.
class TempDir {
public:
    // Raises std::runtime_error when the folder cannot be made.
    explicit TempDir(const std::string& prefix = "corvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace CorvaneTestSupport
