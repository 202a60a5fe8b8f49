// A service library for the host's tests. Each service appends lines to the
// file named by its argument "markers=PATH":
//     start NAME ARGS...      when started
//     stop NAME               when stopped
//     release NAME            when the host lets go of it
// The argument "fail-start" makes start fail, "fail-stop" makes stop fail.

#include <Tessary/Service.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

class TestService : public Tessary::Service {
public:
    explicit TestService(std::string kind) : kind_(std::move(kind)) {}

    ~TestService() override {
        if (!markers_.empty()) {
            mark("release " + name_);
        }
    }

    void start(const std::string& name, const Zul::CommunicatorPtr& communicator, const Zul::StringSeq& args) override {
        name_ = name;
        for (const std::string& arg : args) {
            if (arg.rfind("markers=", 0) == 0) {
                markers_ = arg.substr(8);
            }
        }
        if (!communicator) {
            throw std::logic_error("start without a communicator");
        }
        std::string line = "start " + name + " " + kind_;
        for (const std::string& arg : args) {
            if (arg.rfind("markers=", 0) != 0) {
                line += " " + arg;
            }
        }
        mark(line);
        failStop_ = std::find(args.begin(), args.end(), "fail-stop") != args.end();
        if (std::find(args.begin(), args.end(), "fail-start") != args.end()) {
            throw std::runtime_error("start refused by the test service");
        }
    }

    void stop() override {
        mark("stop " + name_);
        if (failStop_) {
            throw std::runtime_error("stop refused by the test service");
        }
    }

private:
    void mark(const std::string& line) const {
        std::ofstream out(markers_, std::ios::app);
        out << line << "\n";
    }

    std::string kind_;
    std::string name_;
    std::string markers_;
    bool failStop_ = false;
};

}  // namespace

extern "C" {

Tessary::Service* create(Zul::CommunicatorPtr) { return new TestService("create"); }

Tessary::Service* createOther(Zul::CommunicatorPtr) { return new TestService("createOther"); }

Tessary::Service* createNothing(Zul::CommunicatorPtr) { return nullptr; }

}  // extern "C"
