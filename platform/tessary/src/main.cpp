// tessary: the service host. Loads the services named by its properties,
// starts them, and on SIGINT or SIGTERM stops them in reverse order.

#include <Zul/Communicator.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ServiceManager.h"
#include "SignalWaiter.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "Usage: tessary [--Zul.Config=FILE] [--Key=Value ...]\n"
    "       tessary --help | --version\n"
    "\n"
    "Runs the services that its properties name until SIGINT or SIGTERM, then\n"
    "stops them in reverse order and exits.\n"
    "\n"
    "Properties come from the configuration file named by --Zul.Config=FILE\n"
    "(else by the environment variable ZUL_CONFIG); every --Key=Value argument\n"
    "overrides the file. The host reads:\n"
    "  Tessary.Service.<Name>=LIBRARY[:ENTRY] [ARGS...]\n"
    "      loads LIBRARY (a path, or a bare name such as \"corvane\" for\n"
    "      libcorvane.so, looked for in the host's ../lib directory, its own\n"
    "      directory, then the system's library path), calls its entry point\n"
    "      ENTRY (default \"create\") and starts the service <Name> with ARGS.\n"
    "  Tessary.LoadOrder=Name1,Name2,...\n"
    "      these services start first, in this order; the others follow by name.\n"
    "\n"
    "Prints \"tessary: ready\" on standard output once every service is started.\n"
    "Exit status: 0 after a clean stop, 1 when a service fails, 2 for bad usage.\n";

// The directory of the running executable, or "" when unknown.
std::string executableDir() {
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink adds no terminator, so the path is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return "";
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    // For "/opt/t/bin/tessary" this gives "/opt/t/bin"; for "/tessary", where the slash is at 0,
    // it keeps that slash and gives "/" instead of an empty string, which would mean unknown.
    return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

// An unknown executable directory yields an empty list, since an empty prefix would turn the first
// entry into "/../lib"; bare names then go straight to dlopen's own search.
std::vector<std::string> librarySearchDirs() {
    const std::string dir = executableDir();
    if (dir.empty()) {
        return {};
    }
    return {dir + "/../lib", dir};
}

int run(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "tessary " << TESSARY_VERSION << "\n";
            return 0;
        }
    }

    // A peer that closes its connection must not end the process through
    // SIGPIPE; the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the communicator starts any thread.
    Tessary::SignalWaiter signals;

    Zul::CommunicatorPtr communicator;
    try {
        // Every "--Key=Value" argument of the host is a property: of the
        // middleware, of the host or of a service (Corvane.*, adapters).
        Zul::InitOptions init;
        init.properties = Zul::createProperties(argc, argv);
        communicator = Zul::initialize(init);
    } catch (...) {
        std::cerr << "tessary: cannot set up the communicator: " << Tessary::describeCurrentException() << std::endl;
        return kExitFailure;
    }
    if (argc > 1) {
        std::cerr << "tessary: unexpected argument \"" << argv[1]
                  << "\"; properties are given as --Key=Value (see tessary --help)" << std::endl;
        communicator->destroy();
        return kExitUsage;
    }

    Tessary::ServiceManager services(communicator, librarySearchDirs());
    communicator = nullptr;
    try {
        services.startAll();
    } catch (...) {
        std::cerr << "tessary: " << Tessary::describeCurrentException() << std::endl;
        services.shutdown();
        return kExitFailure;
    }
    std::cout << "tessary: ready" << std::endl;

    const int signal = signals.wait();
    std::cout << "tessary: stopping on " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << std::endl;
    return services.shutdown() ? 0 : kExitFailure;
}

}  // namespace

// Catches what run() lets through, such as a failure to set the signal mask, and turns it into
// exit status 1.
int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::cerr << "tessary: " << Tessary::describeCurrentException() << std::endl;
        return kExitFailure;
    }
}
