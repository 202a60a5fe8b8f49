// A small server for the cross-process tests of the runtime. It serves one
// Blobject "test" on an adapter at tcp://127.0.0.1:PORT and
// udp://127.0.0.1:0 (PORT from --port, 0 by default) and prints
//     ready tcp=<port> udp=<port>
// once it serves. --fd-limit=N lowers its file descriptor limit first.
// Further "--Key=Value" arguments are properties.
//
// Operations: "echo" returns its parameters; "ctx" returns the context it
// got (size, then key and value strings); "seq" checks that the 32-bit
// sequence numbers it receives arrive in order; "stats" returns two 32-bit
// numbers: requests seen (but stats) and sequence numbers out of order; "exit" ends
// the process at once, before replying; "fail:user" raises a user
// exception, "fail:local" a middleware failure, "fail:std" a standard one.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>

#include "runtime/RuntimeFixture.h"

using namespace RuntimeTest;

namespace {

class TestServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq& in, Zul::ByteSeq& out, const Zul::Current& current) override {
        const std::string& op = current.operation;
        if (op != "stats") ++seen_;
        if (op == "echo") {
            out = in;
        } else if (op == "ctx") {
            Zul::MarshalStream os(current.adapter->getCommunicator()->instance());
            os.write(current.ctx);
            out = os.bytes();
        } else if (op == "seq") {
            std::int32_t n = 0;
            if (in.size() == 4) std::memcpy(&n, in.data(), 4);
            if (n != next_) ++outOfOrder_;
            next_ = n + 1;
        } else if (op == "stats") {
            const std::int32_t v[2] = {seen_.load(), outOfOrder_.load()};
            out.resize(8);
            std::memcpy(out.data(), v, 8);
        } else if (op == "exit") {
            ::_exit(3);
        } else if (op == "fail:user") {
            throw TestError("from the server");
        } else if (op == "fail:local") {
            throw Zul::TimeoutException(__FILE__, __LINE__);
        } else if (op == "fail:std") {
            throw std::runtime_error("boom");
        }
        return true;
    }

private:
    std::atomic<std::int32_t> seen_{0};
    std::atomic<std::int32_t> outOfOrder_{0};
    std::int32_t next_ = 0;  // "seq" requests come one at a time, in order
};

}  // namespace

int main(int argc, char* argv[]) {
    Zul::registerUserExceptionFactory("::RuntimeTest::TestError", [] { return std::make_unique<TestError>(); });
    std::string port = "0";
    std::string fdLimit;
    std::vector<std::string> rest;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a.rfind("--port=", 0) == 0) {
            port = a.substr(7);
        } else if (a.rfind("--fd-limit=", 0) == 0) {
            fdLimit = a.substr(11);
            rlimit r{};
            ::getrlimit(RLIMIT_NOFILE, &r);
            r.rlim_cur = std::stoul(fdLimit);
            ::setrlimit(RLIMIT_NOFILE, &r);
        } else {
            rest.push_back(a);
        }
    }
    try {
        Zul::CommunicatorPtr communicator = Zul::initialize(rest);
        if (!fdLimit.empty()) communicator->getLogger()->warning("file descriptor limit lowered to " + fdLimit);
        Zul::ObjectAdapterPtr adapter = communicator->createObjectAdapterWithEndpoints(
            "TestServer", "tcp://127.0.0.1:" + port + ", udp://127.0.0.1:0");
        adapter->add(new TestServant, Zul::stringToIdentity("test"));
        adapter->activate();
        const std::string eps = adapter->getEndpoints();  // "tcp://127.0.0.1:A, udp://127.0.0.1:B"
        const auto comma = eps.find(',');
        const std::string tcp = eps.substr(0, comma);
        const std::string udp = eps.substr(comma + 1);
        std::cout << "ready tcp=" << tcp.substr(tcp.rfind(':') + 1) << " udp=" << udp.substr(udp.rfind(':') + 1)
                  << std::endl;
        communicator->waitForShutdown();  // ends by signal
        communicator->destroy();
    } catch (const std::exception& ex) {
        std::cerr << "test server: " << ex.what() << std::endl;
        return 1;
    }
    return 0;
}
