#pragma once

#include <Tessary/Service.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Tessary {

// A library or entry point that cannot be loaded; the message says why.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One service library opened with dlopen (RTLD_NOW | RTLD_LOCAL), closed
// with dlclose when the object goes. Owned by the host's ServiceManager;
// used only on the host's main thread.
//
// REQUIRES: every object made by the library's code (service objects,
// servants, threads) is gone before the library is destroyed.
class ServiceLibrary {
public:
    // Opens `library`. A name with '/' is opened as it is. A bare name
    // ("corvane", or a file name like "libcorvane.so") is looked for in each
    // of `searchDirs` in turn and then left to dlopen's own search; "corvane"
    // stands for "libcorvane.so". Raises LoadError with dlopen's reason.
    ServiceLibrary(const std::string& library, const std::vector<std::string>& searchDirs);
    ~ServiceLibrary();
    ServiceLibrary(const ServiceLibrary&) = delete;
    ServiceLibrary& operator=(const ServiceLibrary&) = delete;

    // The file that was opened (or the name dlopen searched for).
    const std::string& path() const { return path_; }

    // The entry point named `entry`, looked up by its plain symbol name.
    // Raises LoadError when the library has no such symbol.
    ServiceFactory resolve(const std::string& entry) const;

private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace Tessary
