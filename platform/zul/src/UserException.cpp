#include <Zul/Communicator.h>
#include <Zul/UserException.h>

#include <map>
#include <mutex>

namespace Zul {

namespace {

// The tables that interface libraries fill while they are loaded, before
// main() and while the host opens a service library. The registry is made
// on first use (so a library's static initialiser can register whatever the
// order of initialisation) and is never destroyed (so a static destructor
// that runs late can still look something up).
class Registry {
public:
    static Registry& instance() {
        static Registry* registry = new Registry;
        return *registry;
    }

    void addFactory(const std::string& typeId, UserExceptionFactory factory) {
        std::lock_guard<std::mutex> lock(mutex_);
        factories_[typeId] = std::move(factory);
    }

    UserExceptionFactory factory(const std::string& typeId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto p = factories_.find(typeId);
        return p == factories_.end() ? UserExceptionFactory() : p->second;
    }

    void addChecksum(const std::string& typeId, const std::string& checksum) {
        std::lock_guard<std::mutex> lock(mutex_);
        checksums_[typeId] = checksum;
    }

    ChecksumDict checksums() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return checksums_;
    }

private:
    Registry() = default;

    mutable std::mutex mutex_;
    std::map<std::string, UserExceptionFactory> factories_;
    ChecksumDict checksums_;
};

}  // namespace

void registerUserExceptionFactory(const std::string& typeId, UserExceptionFactory factory) {
    Registry::instance().addFactory(typeId, std::move(factory));
}

std::unique_ptr<UserException> createUserException(const std::string& typeId) {
    // The factory is called outside the lock: it may be any code.
    UserExceptionFactory factory = Registry::instance().factory(typeId);
    return factory ? factory() : nullptr;
}

void registerInterfaceChecksum(const std::string& typeId, const std::string& checksum) {
    Registry::instance().addChecksum(typeId, checksum);
}

ChecksumDict interfaceChecksums() { return Registry::instance().checksums(); }

}  // namespace Zul
