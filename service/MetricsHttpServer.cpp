/*
 * Serves the metrics and health pages from an embedded HTTP server. An address text is first split
 * into host and port. start() then sets limits and handlers, binds in the caller's thread so that
 * a failure can be thrown there, and hands the accept loop to thread_. The handlers and the host's
 * thread share the atomic ready_, while listenDone_ tells start() and stop() that the loop has
 * ended. stop() also runs from the destructor, so thread_ is joined before the members go.
 */
#include "MetricsHttpServer.h"

#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <ZulUtil/Exception.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <thread>

#include "PrometheusText.h"

namespace Corvane {

namespace {

// How long a request may take to arrive or to be written, and how long an
// idle kept-alive connection stays open.
constexpr int kIoTimeoutSeconds = 5;
// The threads that serve requests: scrapes are rare and quick.
constexpr std::size_t kServerThreads = 2;

// Takes one to five digits, so std::stoi cannot overflow and signs or spaces are refused: "99999"
// passes the first test and fails the second. `whole` is the complete setting, used only in the
// messages.
int parsePort(const std::string& text, const std::string& whole, const std::string& property) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw ZulUtil::IllegalArgumentException(
            __FILE__, __LINE__, property + " = \"" + whole + "\": expected PORT, HOST:PORT or [IPV6]:PORT");
    }
    int port = std::stoi(text);
    if (port > 65535) {
        throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                property + " = \"" + whole + "\": a port is at most 65535");
    }
    return port;
}

}  // namespace

HttpListenAddress HttpListenAddress::parse(const std::string& text, const std::string& property) {
    HttpListenAddress address;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:9090" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the port text starts at 6. The colon must follow the bracket directly.
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            address.port = parsePort("", text, property);  // raises
        }
        address.host = text.substr(1, close - 1);
        address.port = parsePort(text.substr(close + 2), text, property);
        return address;
    }
    auto colon = text.rfind(':');
    // Without a colon the whole text is the port, so a bare host name is refused as not being
    // digits.
    if (colon == std::string::npos) {
        address.host = "127.0.0.1";
        address.port = parsePort(text, text, property);
        return address;
    }
    address.host = text.substr(0, colon);
    if (address.host.empty()) parsePort("", text, property);  // raises
    address.port = parsePort(text.substr(colon + 1), text, property);
    return address;
}

MetricsHttpServer::MetricsHttpServer(const MetricsIPtr& metrics, const TraceLevelsPtr& traceLevels)
    : metrics_(metrics), traceLevels_(traceLevels), server_(std::make_unique<httplib::Server>()) {}

MetricsHttpServer::~MetricsHttpServer() { stop(); }

void MetricsHttpServer::start(const HttpListenAddress& address) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_->set_read_timeout(kIoTimeoutSeconds, 0);
    server_->set_write_timeout(kIoTimeoutSeconds, 0);
    server_->set_keep_alive_timeout(kIoTimeoutSeconds);
    server_->set_payload_max_length(4096);

    // The handler captures its own copy of the handle and not `this`.
    MetricsIPtr metrics = metrics_;
    server_->Get("/metrics", [metrics](const httplib::Request&, httplib::Response& res) {
        try {
            // The whole body is built before the response is touched, so an exception from any of
            // the three reads yields a plain 500 and no partial page.
            std::string body = prometheusText(metrics->getProcessMetrics(Zul::Current()),
                                              metrics->getTopicMetrics(Zul::Current()), metrics->retentionStates());
            res.set_content(body, "text/plain; version=0.0.4; charset=utf-8");
        } catch (const std::exception& ex) {
            res.status = 500;
            res.set_content(std::string("cannot read the counters: ") + ex.what() + "\n", "text/plain; charset=utf-8");
        }
    });
    server_->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        if (ready_) {
            res.set_content("ok\n", "text/plain; charset=utf-8");
        } else {
            res.status = 503;
            res.set_content("stopping\n", "text/plain; charset=utf-8");
        }
    });

    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with
    // which a second process binds the same port and takes half the
    // scrapes instead of failing its start.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    const std::string where = address.host + ":" + std::to_string(address.port);
    // Binding comes after the socket options, which the library applies when it creates the
    // socket.
    bool bound = false;
    if (address.port == 0) {
        port_ = server_->bind_to_any_port(address.host);
        // With port 0 the library returns the port it was given, or a negative number on failure.
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port(address.host, address.port);
        port_ = address.port;
    }
    if (!bound) {
        // Thrown before thread_ exists, so a later stop() finds nothing to join.
        throw Zul::InitializationException(__FILE__, __LINE__,
                                           "cannot serve the metrics endpoint on " + where +
                                               ": the address is in use or not local; choose another port or host");
    }

    if (address.host.rfind("127.", 0) != 0 && address.host != "::1" && address.host != "localhost") {
        Zul::Warning out(traceLevels_->logger);
        out << "the metrics endpoint listens beyond loopback (" << where
            << ") without access rules of its own: whoever reaches it can read every topic's "
               "name and counters; see docs/operations.md";
    }

    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Set however the loop ends, so that neither the wait below nor the one in stop() depends
        // on the server ever having run.
        listenDone_ = true;
    });
    // Gives up after 1000 sleeps of 1 ms without raising; start() then returns normally.
    for (int k = 0; k < 1000 && !server_->is_running() && !listenDone_; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    if (traceLevels_->topicManagerLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicManagerCategory);
        // Shows port_, the real port even when 0 was asked for, and puts an IPv6 host back in
        // brackets: "::1" becomes "[::1]".
        out << "metrics endpoint at http://"
            << (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) << ':' << port_
            << "/metrics";
    }
}

void MetricsHttpServer::stop() {
    ready_ = false;
    // True when start() never got as far as the thread, or when an earlier stop() joined it.
    if (!thread_.joinable()) return;
    // stop() only acts on a running server: wait until the listening
    // thread has entered its loop (or left it at once).
    while (!listenDone_) {
        if (server_->is_running()) {
            server_->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
}

}  // namespace Corvane
