// The middleware's failure kinds, made from their table: each form of a
// kind (no members, its own members, an errno, members taken from its base,
// an identity) keeps the name peers and logs see, its place among its
// bases, its members through a copy, and reads as one line for people.
#include <Zul/LocalException.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct Case {
    const char* kind;
    std::function<void()> raise;  // throws a copy made by clone()
    std::function<bool(const Zul::LocalException&)> isBaseAndKeepsMembers;
    const char* message;
};

template <typename Kind>
std::function<void()> raiseCopyOf(Kind ex) {
    return [ex] { ex.clone()->raise(); };
}

}  // namespace

TEST(LocalExceptionTest, EachFormOfAKindKeepsItsNameBasesAndMembers) {
    const Case cases[] = {
        {"Zul::ConnectTimeoutException", raiseCopyOf(Zul::ConnectTimeoutException(__FILE__, __LINE__)),
         [](const Zul::LocalException& e) { return dynamic_cast<const Zul::TimeoutException*>(&e) != nullptr; },
         "Zul::ConnectTimeoutException"},
        {"Zul::ProtocolException", raiseCopyOf(Zul::ProtocolException(__FILE__, __LINE__, "bad frame")),
         [](const Zul::LocalException& e) {
             return dynamic_cast<const Zul::ProtocolException&>(e).reason == "bad frame";
         },
         "Zul::ProtocolException: bad frame"},
        {"Zul::ConnectionRefusedException", raiseCopyOf(Zul::ConnectionRefusedException(__FILE__, __LINE__, 111)),
         [](const Zul::LocalException& e) {
             const auto* socket = dynamic_cast<const Zul::SocketException*>(&e);
             return socket != nullptr && socket->error == 111;
         },
         "Zul::ConnectionRefusedException: Connection refused (errno 111)"},
        {"Zul::ConnectionLostException",
         raiseCopyOf(Zul::ConnectionLostException(__FILE__, __LINE__, 0, "the peer closed the connection")),
         [](const Zul::LocalException& e) {
             const auto& lost = dynamic_cast<const Zul::ConnectionLostException&>(e);
             return dynamic_cast<const Zul::SyscallException*>(&e) != nullptr && lost.error == 0 &&
                    lost.reason == "the peer closed the connection";
         },
         "Zul::ConnectionLostException: the peer closed the connection"},
        {"Zul::DNSException", raiseCopyOf(Zul::DNSException(__FILE__, __LINE__, 2, "nowhere.invalid")),
         [](const Zul::LocalException& e) {
             return dynamic_cast<const Zul::DNSException&>(e).host == "nowhere.invalid";
         },
         "Zul::DNSException: No such file or directory (errno 2); host: nowhere.invalid"},
        {"Zul::ObjectNotExistException",
         raiseCopyOf(Zul::ObjectNotExistException(__FILE__, __LINE__, Zul::Identity{"t", "c"}, "f", "op")),
         [](const Zul::LocalException& e) {
             const auto& failed = dynamic_cast<const Zul::RequestFailedException&>(e);
             return failed.id == Zul::Identity{"t", "c"} && failed.facet == "f" && failed.operation == "op";
         },
         "Zul::ObjectNotExistException: id: c/t; facet: f; operation: op"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const Zul::LocalException& ex) {
            EXPECT_EQ(ex.zul_name(), c.kind);
            EXPECT_TRUE(c.isBaseAndKeepsMembers(ex));
            EXPECT_EQ(std::string(ex.what()), c.message);
            // The source location is kept for the traces that ask for it.
            EXPECT_EQ(ex.toString().rfind(std::string(__FILE__) + ":", 0), 0u) << ex.toString();
        }
    }
}

TEST(LocalExceptionTest, AContextTellsWhereTheCallWasGoing) {
    Zul::ConnectTimeoutException ex(__FILE__, __LINE__);
    ex.setContext("connecting to tcp://127.0.0.1:1");
    const auto copy = ex.cloneLocal();
    EXPECT_STREQ(copy->what(), "Zul::ConnectTimeoutException: connecting to tcp://127.0.0.1:1");
}
