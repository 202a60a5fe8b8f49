/*
 * Finds a service's shared library, opens it and looks up its entry point. The constructor either
 * ends with an open handle or throws LoadError, so resolve can rely on the handle. A function from
 * resolve is usable only while this object lives, since the destructor closes the library.
 */
#include "ServiceLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

namespace Tessary {

namespace {

std::string lastDlError() {
    const char* text = dlerror();
    return text ? text : "unknown reason";
}

bool isReadableFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

ServiceLibrary::ServiceLibrary(const std::string& library, const std::vector<std::string>& searchDirs) {
    std::string where;
    if (library.find('/') != std::string::npos) {
        path_ = library;
    } else {
        const std::string file = library.find(".so") != std::string::npos ? library : "lib" + library + ".so";
        for (const std::string& dir : searchDirs) {
            if (isReadableFile(dir + "/" + file)) {
                // The first folder with a readable match wins; later ones are not tried, even if
                // dlopen then fails on this file.
                path_ = dir + "/" + file;
                break;
            }
            where += dir + ", ";
        }
        if (path_.empty()) {
            // Given a name without a slash, dlopen does its own search.
            path_ = file;
            where = " (looked in " + where + "then in the system's library path)";
        }
    }
    // Clears any earlier error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror() starts with the file name, which the message has already.
        std::string reason = lastDlError();
        // The 2 covers the colon and the blank: for "/a/b.so: bad file" the first 7 + 2 characters
        // go and "bad file" remains.
        if (reason.compare(0, path_.size() + 2, path_ + ": ") == 0) {
            reason.erase(0, path_.size() + 2);
        }
        throw LoadError("cannot load library " + path_ + where + ": " + reason);
    }
}

ServiceLibrary::~ServiceLibrary() {
    if (handle_) {
        dlclose(handle_);
    }
}

ServiceFactory ServiceLibrary::resolve(const std::string& entry) const {
    dlerror();
    void* symbol = dlsym(handle_, entry.c_str());
    if (!symbol) {
        throw LoadError("library " + path_ + " has no entry point \"" + entry + "\": " + lastDlError());
    }
    // dlsym knows nothing of types, so the library itself must export the symbol with the
    // signature of ServiceFactory.
    return reinterpret_cast<ServiceFactory>(symbol);
}

}  // namespace Tessary
