/*
 * Makes a uniquely named folder on construction and deletes its whole tree on destruction.
 */
#include "support/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace CorvaneTestSupport {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder from " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (std::getenv("CORVANE_E2E_KEEP") != nullptr) return;
    std::error_code ignored;
    // With the error code, a failed deletion is not thrown out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace CorvaneTestSupport
