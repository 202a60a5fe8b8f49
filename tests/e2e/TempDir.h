#pragma once

#include <filesystem>
#include <string>

namespace CorvaneE2E {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes (unless CORVANE_E2E_KEEP is set in
// the environment, for looking at a failed run's logs and store).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "corvane-e2e");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace CorvaneE2E
