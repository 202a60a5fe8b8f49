// The service entry: the plain "create" symbol of the library, the names
// derived from the service name, start and stop, also after a start that
// failed, and the library's unloading by the host.

#include <Corvane/Corvane.h>
#include <Tessary/Service.h>
#include <ZulUtil/Exception.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ServiceI.h"
#include "ServiceTestSupport.h"

using namespace Corvane;

TEST(ServiceTest, TheLibraryExportsCreateUnderItsPlainName) {
    void* library = dlopen(CORVANE_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto factory = reinterpret_cast<Tessary::ServiceFactory>(dlsym(library, "create"));
    ASSERT_NE(factory, nullptr) << dlerror();
    {
        // The communicator given to create is not used.
        Tessary::ServicePtr service = factory(Zul::CommunicatorPtr());
        EXPECT_NE(dynamic_cast<Tessary::Service*>(service.get()), nullptr);
    }
    dlclose(library);
}

// What the host does with the library: open it, start the service, publish
// (on a thread of its own that ends, as the host's threads do), stop the
// service, destroy the communicator, close the library. The library stays
// loaded (it is linked with -z nodelete): what it keeps for the process's
// life, never freed (the stock of event blocks), stays reachable, and the
// libraries that only it brought into the host (Durolith, SQLite, the HTTP
// server) stay with their state. Unloaded, that memory would be lost at each
// close, and LeakSanitizer reports it at the exit of this test and of every
// host.
TEST(ServiceTest, TheLibraryStaysLoadedWithWhatItKeepsAfterTheHostClosesIt) {
    void* library = dlopen(CORVANE_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto factory = reinterpret_cast<Tessary::ServiceFactory>(dlsym(library, "create"));
    ASSERT_NE(factory, nullptr) << dlerror();
    {
        CorvaneTest::TempDir home;
        Zul::CommunicatorPtr communicator =
            CorvaneTest::makeCommunicator({{"Durolith.Home", home.path()},
                                           {"U.TopicManager.Endpoints", "tcp://127.0.0.1:0"},
                                           {"U.Publish.Endpoints", "tcp://127.0.0.1:0"}},
                                          new CorvaneTest::CapturingLogger);
        Tessary::ServicePtr service = factory(communicator);
        service->start("U", communicator, {});
        std::thread publisher([&] {
            auto manager = TopicManagerPrx::uncheckedCast(communicator->stringToProxy("U/TopicManager"));
            Zul::ByteSeq out;
            EXPECT_TRUE(
                manager->createTopic("t")->getPublisher()->zul_invoke("tick", Zul::OperationMode::Normal, {1, 2}, out));
        });
        publisher.join();
        service->stop();
        service = nullptr;
        communicator->destroy();
    }
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    void* again = dlopen(CORVANE_SERVICE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr) << "the library was unloaded when the host closed it";
    if (again) dlclose(again);
}

TEST(ServiceTest, AServiceNamedXUsesTheNamesDerivedFromX) {
    CorvaneTest::TempDir home;
    CorvaneTest::CapturingLoggerPtr logger = new CorvaneTest::CapturingLogger;
    CorvaneTest::CommunicatorGuard communicator(
        CorvaneTest::makeCommunicator({{"Durolith.Home", home.path()},
                                       {"X.TopicManager.Endpoints", "tcp://127.0.0.1:0"},
                                       {"X.Publish.Endpoints", "tcp://127.0.0.1:0"},
                                       {"X.Trace.TopicManager", "1"}},
                                      logger));
    ZulUtil::Handle<ServiceI> service = new ServiceI;
    service->start("X", communicator.get(), {"ignored", "--arguments"});

    // The manager answers collocated calls under X/TopicManager ...
    auto manager = TopicManagerPrx::uncheckedCast(communicator->stringToProxy("X/TopicManager"));
    TopicPrx topic = manager->createTopic("t");
    EXPECT_EQ(topic->zul_getIdentity(), (Zul::Identity{"t", ""}));
    EXPECT_EQ(topic->getPublisher()->zul_getIdentity(), (Zul::Identity{"publish", "t"}));
    EXPECT_EQ(logger->traces("TopicManager"), std::vector<std::string>({"creating new topic \"t\""}));
    // ... the adapters' names are taken, and the store is environment X.
    EXPECT_THROW(communicator->createObjectAdapter("X.TopicManager"), Zul::ObjectAdapterIdInUseException);
    EXPECT_THROW(communicator->createObjectAdapter("X.Publish"), Zul::ObjectAdapterIdInUseException);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home.path()) / "X.db"));

    service->stop();
    service->stop();  // deactivating twice is harmless
}

TEST(ServiceTest, StopAfterAFailedStartDeactivatesTheAdaptersAndReportsTheMissingManager) {
    CorvaneTest::TempDir home;
    // The store's folder is a file: the topic manager cannot open its store.
    std::string notAFolder = home.path() + "/file";
    std::ofstream(notAFolder) << "not a folder";
    CorvaneTest::CommunicatorGuard communicator(
        CorvaneTest::makeCommunicator({{"Durolith.Home", notAFolder},
                                       {"Y.TopicManager.Endpoints", "tcp://127.0.0.1:0"},
                                       {"Y.Publish.Endpoints", "tcp://127.0.0.1:0"}},
                                      new CorvaneTest::CapturingLogger));
    ZulUtil::Handle<ServiceI> service = new ServiceI;
    EXPECT_ANY_THROW(service->start("Y", communicator.get(), {}));
    EXPECT_THROW(service->stop(), ZulUtil::NullHandleException);
}
