#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "MetricsI.h"
#include "TraceLevels.h"

namespace httplib {
class Server;
}

namespace Corvane {

// Where the HTTP endpoint listens: "PORT" (on 127.0.0.1), "HOST:PORT" or
// "[IPV6]:PORT"; port 0 takes any free port. Raises
// ZulUtil::IllegalArgumentException, naming the property, for any other
// text.
struct HttpListenAddress {
    std::string host;
    int port = 0;

    static HttpListenAddress parse(const std::string& text, const std::string& property);
};

// The HTTP endpoint of the service's counters, off unless its property is
// set: GET /metrics answers the Prometheus text format (PrometheusText.h),
// GET /healthz "ok" with 200 while the service is ready and "stopping" with
// 503 otherwise; anything else is 404. Served by cpp-httplib on a few
// threads of its own, each request bounded by read and write timeouts, so a
// slow scraper never holds anything of the service. Made and started by
// ServiceI::start, stopped by ServiceI::stop or the destructor.
//
// Threads: start, setReady and stop from the host's thread; the handlers
// run on the server's threads and read the counters through MetricsI.
class MetricsHttpServer {
public:
    MetricsHttpServer(const MetricsIPtr& metrics, const TraceLevelsPtr& traceLevels);
    ~MetricsHttpServer();
    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    // Binds the address and starts serving. Raises
    // Zul::InitializationException when the address cannot be bound. Blocks
    // until the server accepts connections (at most about a second).
    void start(const HttpListenAddress& address);
    // /healthz answers 200 from now on (true) or 503 (false).
    void setReady(bool ready) { ready_ = ready; }
    // Stops serving and joins the server's thread. A second call does
    // nothing.
    void stop();

    // The port bound, once started.
    int port() const { return port_; }

private:
    const MetricsIPtr metrics_;
    const TraceLevelsPtr traceLevels_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> listenDone_{false};  // the listening thread has left its loop
    int port_ = 0;
};

}  // namespace Corvane
