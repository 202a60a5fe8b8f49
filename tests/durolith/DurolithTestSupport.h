#pragma once

// Pieces shared by the persistence tests, the writer helper and the
// benchmark: a communicator that only has properties, a temporary home
// folder, and byte-for-byte codecs.

#include <Durolith/Durolith.h>
#include <Zul/Communicator.h>
#include <Zul/Properties.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace DurolithTest {

// A communicator with properties and nothing else: the persistence
// component needs no more of it.
class FakeCommunicator : public Zul::Communicator {
public:
    FakeCommunicator() : properties_(new Zul::Properties) {}

    void destroy() override {}
    void shutdown() override {}
    void waitForShutdown() override {}
    bool isShutdown() const override { return false; }
    Zul::ObjectPrx stringToProxy(const std::string&) const override { return Zul::ObjectPrx(); }
    std::string proxyToString(const Zul::ObjectPrx&) const override { return ""; }
    Zul::ObjectAdapterPtr createObjectAdapter(const std::string&) override { return nullptr; }
    Zul::ObjectAdapterPtr createObjectAdapterWithEndpoints(const std::string&, const std::string&) override {
        return nullptr;
    }
    Zul::PropertiesPtr getProperties() const override { return properties_; }
    Zul::LoggerPtr getLogger() const override { return nullptr; }
    void flushBatchRequests() override {}
    Zul::RuntimeInstance* instance() const override { return nullptr; }

private:
    Zul::PropertiesPtr properties_;
};

// A communicator whose Durolith.Home is `home`.
inline Zul::CommunicatorPtr makeCommunicator(const std::string& home) {
    Zul::CommunicatorPtr communicator = new FakeCommunicator;
    communicator->getProperties()->setProperty("Durolith.Home", home);
    return communicator;
}

// A fresh folder under the system's temporary folder, removed with its
// content when the object ends.
class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "durolith-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Strings stored as their bytes, unchanged.
struct StringCodec {
    static void write(const std::string& s, Durolith::Key& bytes, const Zul::CommunicatorPtr&) {
        bytes.assign(s.begin(), s.end());
    }
    static void read(std::string& s, const Durolith::Key& bytes, const Zul::CommunicatorPtr&) {
        s.assign(bytes.begin(), bytes.end());
    }
};

using StringMap = Durolith::Map<std::string, std::string, StringCodec, StringCodec>;

}  // namespace DurolithTest
