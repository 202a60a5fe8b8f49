// The server process of the cross-process interface tests: serves the test
// servants on 127.0.0.1 (port chosen by the system), prints
// "endpoints <text>" on one line once it is ready, and runs until its
// standard input ends.
//
// Identities: "Test/TopicManager", topics "topic" (TopicInternal with a link
// object), "nolink" (TopicInternal whose getLinkProxy returns null), "plain"
// (only a Topic), the link object "topic/link", the Blobject "probe"
// (operation "take" returns the recorded lines, "requests" the number of
// requests dispatched to the topics) and the Blobject "liar", which answers
// every request with the user exception LinkExists("liar").
#include <Zul/Zul.h>

#include <iostream>
#include <string>

#include "TestServants.h"

namespace {

using InterfacesTest::Recorder;
using InterfacesTest::RecorderPtr;

class Probe : public Zul::Blobject {
public:
    explicit Probe(RecorderPtr recorder) : recorder_(std::move(recorder)) {}

    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq& outParams, const Zul::Current& current) override {
        Zul::MarshalStream os(current.adapter->getCommunicator()->instance());
        if (current.operation == "take") {
            os.write(recorder_->take());
        } else {
            os.write(recorder_->requests());
        }
        outParams = os.bytes();
        return true;
    }

private:
    RecorderPtr recorder_;
};

class Liar : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq& outParams, const Zul::Current& current) override {
        Zul::MarshalStream os(current.adapter->getCommunicator()->instance());
        os.writeException(Corvane::LinkExists("liar"));
        outParams = os.bytes();
        return false;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    try {
        Zul::CommunicatorPtr communicator = Zul::initialize(argc, argv);
        Zul::ObjectAdapterPtr adapter = communicator->createObjectAdapterWithEndpoints("Test", "tcp://127.0.0.1:0");
        RecorderPtr recorder = new Recorder;
        adapter->add(new InterfacesTest::TestTopicManager(recorder), {"TopicManager", "Test"});
        adapter->add(new InterfacesTest::TestTopicInternal("topic", recorder, true), {"topic", ""});
        adapter->add(new InterfacesTest::TestTopicInternal("nolink", recorder, false), {"nolink", ""});
        adapter->add(new InterfacesTest::PlainTopic("plain", recorder), {"plain", ""});
        adapter->add(new InterfacesTest::TestTopicLink(recorder), {"link", "topic"});
        adapter->add(new Probe(recorder), {"probe", ""});
        adapter->add(new Liar, {"liar", ""});
        adapter->activate();
        std::cout << "endpoints " << adapter->getEndpoints() << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
        }
        communicator->destroy();
        return 0;
    } catch (const std::exception& ex) {
        std::cerr << "interface test server: " << ex.what() << std::endl;
        return 1;
    }
}
