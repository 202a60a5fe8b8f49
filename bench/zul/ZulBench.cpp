// Throughput and latency of the runtime on loopback, one client process and
// one server process (this program started again with "server"), with a
// Blobject servant and 64 bytes of in-parameters unless said otherwise.
//
//   zul_bench [--connections=N] [--quick] [--only=NAME,...] [--ssl] [--datagrams=N]
//
// Prints one line per figure. --quick runs each figure at a tenth of its
// size; --connections sets how many idle connections are measured; --only
// picks figures: raw, oneway, batch, 1k, datagram, batchdatagram, twoway,
// twoway16, idle; --datagrams sets the count of the datagram figure (for a
// profile of the receiving server). --ssl runs
// them over an ssl:// endpoint (both processes take their Zul.SSL.*
// properties from the file named by ZUL_CONFIG; the idle figure, which
// connects raw sockets, is left out).
#include <Zul/Zul.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

void raiseFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The server's servant: "op" does nothing; "dgram" counts its calls and
// notes the time of the last; "dgramCount" returns that count and time
// (two int64, steady clock) and resets them; "rss" returns the process's
// resident KiB as an int64.
class BenchServant : public Zul::Blobject {
public:
    bool zul_invoke(const Zul::ByteSeq&, Zul::ByteSeq& out, const Zul::Current& current) override {
        if (current.operation == "dgram") {
            datagrams_.fetch_add(1, std::memory_order_relaxed);
            last_.store(nowNs(), std::memory_order_relaxed);
        } else if (current.operation == "dgramCount") {
            const std::int64_t v[2] = {datagrams_.exchange(0), last_.exchange(0)};
            out.resize(sizeof v);
            std::memcpy(out.data(), v, sizeof v);
        } else if (current.operation == "rss") {
            const std::int64_t kib = residentKiB();
            out.resize(8);
            std::memcpy(out.data(), &kib, 8);
        }
        return true;
    }

private:
    std::atomic<std::int64_t> datagrams_{0};
    std::atomic<std::int64_t> last_{0};
};

// "tcp", or "ssl" with --ssl (handed to the server process in the environment).
std::string transport() {
    const char* t = std::getenv("ZUL_BENCH_TRANSPORT");
    return t != nullptr ? t : "tcp";
}

int runServer(int argc, char* argv[]) {
    raiseFileLimit();
    Zul::CommunicatorPtr c = Zul::initialize(argc, argv);
    Zul::ObjectAdapterPtr a = c->createObjectAdapterWithEndpoints("Bench", transport() + "://127.0.0.1:0");
    a->add(new BenchServant, Zul::stringToIdentity("bench"));
    a->activate();
    // The datagram figures' endpoint, on an adapter of its own.
    Zul::ObjectAdapterPtr u = c->createObjectAdapterWithEndpoints("BenchUdp", "udp://127.0.0.1:0");
    u->add(a->find(Zul::stringToIdentity("bench")), Zul::stringToIdentity("bench"));
    u->activate();
    const std::string eps = a->getEndpoints();
    const std::string ueps = u->getEndpoints();
    std::cout << eps.substr(eps.rfind(':') + 1) << " " << ueps.substr(ueps.rfind(':') + 1) << std::endl;
    c->waitForShutdown();
    return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void printRate(const std::string& name, double count, Clock::duration d, const std::string& unit = "/s") {
    std::printf("%-44s %14.0f %s  (%.0f in %.3f s)\n", name.c_str(), count / seconds(d), unit.c_str(), count,
                seconds(d));
}

// The processor time this thread has used, in nanoseconds.
std::int64_t threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// N requests of the proxy's form, then a twoway to the same connection:
// its reply comes after every earlier request was dispatched. `cpuNs`,
// when given, receives the calling thread's processor time per request
// while it made them.
Clock::duration onewayRun(const Zul::ObjectPrx& prx, const Zul::ObjectPrx& twoway, long n, std::size_t size,
                          long flushEvery, double* cpuNs = nullptr) {
    const Zul::ByteSeq params(size, 0x5a);
    Zul::ByteSeq out;
    const auto start = Clock::now();
    const std::int64_t cpuStart = threadCpuNs();
    for (long k = 0; k < n; ++k) {
        prx->zul_invoke("op", Zul::OperationMode::Normal, params, out);
        if (flushEvery > 0 && (k + 1) % flushEvery == 0) prx->zul_flushBatchRequests();
    }
    prx->zul_flushBatchRequests();
    if (cpuNs != nullptr) *cpuNs = static_cast<double>(threadCpuNs() - cpuStart) / static_cast<double>(n);
    twoway->zul_invoke("op", Zul::OperationMode::Normal, {}, out);
    return Clock::now() - start;
}

void twowayRun(const Zul::ObjectPrx& prx, int threads, long perThread) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
    std::vector<std::thread> ts;
    const Zul::ByteSeq params(64, 0x5a);
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            Zul::ByteSeq out;
            auto& l = lat[static_cast<std::size_t>(t)];
            l.reserve(static_cast<std::size_t>(perThread));
            for (long k = 0; k < perThread; ++k) {
                const auto s = Clock::now();
                prx->zul_invoke("op", Zul::OperationMode::Normal, params, out);
                l.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            }
        });
    }
    for (auto& t : ts) t.join();
    const auto d = Clock::now() - start;
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double p50 = all[all.size() / 2];
    const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("%-44s %14.0f /s  p50 %.1f us  p99 %.1f us\n",
                ("twoway round trips, " + std::to_string(threads) + " thread(s)").c_str(),
                static_cast<double>(all.size()) / seconds(d), p50, p99);
}

// N datagram requests of 64 bytes (batched datagrams flushed every 1,000
// when `flushEvery`), as fast as the proxy takes them; then waits until the
// server has received nothing more for 300 ms. Prints the rate at which
// the client handed them over and the rate and share that arrived.
void datagramRun(const std::string& name, const Zul::ObjectPrx& prx, const Zul::ObjectPrx& twoway, long n,
                 long flushEvery) {
    const Zul::ByteSeq params(64, 0x5a);
    Zul::ByteSeq out;
    twoway->zul_invoke("dgramCount", Zul::OperationMode::Normal, {}, out);  // resets
    const auto start = Clock::now();
    const std::int64_t startNs = nowNs();
    for (long k = 0; k < n; ++k) {
        prx->zul_invoke("dgram", Zul::OperationMode::Normal, params, out);
        if (flushEvery > 0 && (k + 1) % flushEvery == 0) prx->zul_flushBatchRequests();
    }
    prx->zul_flushBatchRequests();
    const auto sent = Clock::now() - start;
    std::int64_t received = 0;
    std::int64_t last = startNs;
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        twoway->zul_invoke("dgramCount", Zul::OperationMode::Normal, {}, out);
        std::int64_t v[2] = {0, 0};
        if (out.size() == sizeof v) std::memcpy(v, out.data(), sizeof v);
        received += v[0];
        if (v[0] > 0) last = v[1];
        quiet = v[0] == 0 ? quiet + 1 : 0;
    }
    const double receiveSeconds = static_cast<double>(last - startNs) / 1e9;
    std::printf("%-44s %14.0f /s sent, %.0f /s received (%.1f %% of %ld)\n", name.c_str(),
                static_cast<double>(n) / seconds(sent),
                receiveSeconds > 0 ? static_cast<double>(received) / receiveSeconds : 0.0,
                100.0 * static_cast<double>(received) / static_cast<double>(n), n);
}

// Raw loopback ceiling for comparison: 64-byte writes, one per message and
// coalesced into 64 KiB, to a reader that discards.
void rawLoopback(long n) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int sfd = ::accept(lfd, nullptr, nullptr);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (::recv(sfd, buf.data(), buf.size(), 0) > 0) {
        }
        done = true;
    });
    std::vector<char> msg(64, 1), big(64 * 1024, 1);
    auto start = Clock::now();
    for (long k = 0; k < n; ++k) ::send(cfd, msg.data(), msg.size(), MSG_NOSIGNAL);
    printRate("raw loopback, one send per 64 B message", static_cast<double>(n), Clock::now() - start);
    start = Clock::now();
    const long chunks = n * 64 / static_cast<long>(big.size()) * 20;
    for (long k = 0; k < chunks; ++k) ::send(cfd, big.data(), big.size(), MSG_NOSIGNAL);
    printRate("raw loopback, 64 B messages in 64 KiB sends", static_cast<double>(chunks * 1024), Clock::now() - start);
    ::shutdown(cfd, SHUT_WR);
    reader.join();

    // Round trips of 64 bytes between two threads with blocking sockets:
    // the floor of a twoway call, two thread wake-ups per round trip.
    {
        const int cfd2 = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(cfd2, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int sfd2 = ::accept(lfd, nullptr, nullptr);
        const long rounds = n / 30;
        std::thread echo([&] {
            char b[64];
            for (long k = 0; k < rounds; ++k) {
                if (::recv(sfd2, b, sizeof b, MSG_WAITALL) != 64) break;
                ::send(sfd2, b, sizeof b, MSG_NOSIGNAL);
            }
        });
        char b[64] = {};
        std::vector<double> lat;
        lat.reserve(static_cast<std::size_t>(rounds));
        for (long k = 0; k < rounds; ++k) {
            const auto s = Clock::now();
            ::send(cfd2, b, sizeof b, MSG_NOSIGNAL);
            ::recv(cfd2, b, sizeof b, MSG_WAITALL);
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
        echo.join();
        std::sort(lat.begin(), lat.end());
        std::printf("%-44s %14s    p50 %.1f us  p99 %.1f us\n", "raw loopback round trip, 64 B, 2 threads", "",
                    lat[lat.size() / 2], lat[lat.size() * 99 / 100]);
        ::close(cfd2);
        ::close(sfd2);
    }
    ::close(cfd);
    ::close(sfd);
    ::close(lfd);
}

std::int64_t serverRss(const Zul::ObjectPrx& prx) {
    Zul::ByteSeq out;
    prx->zul_invoke("rss", Zul::OperationMode::Normal, {}, out);
    std::int64_t v = 0;
    if (out.size() == 8) std::memcpy(&v, out.data(), 8);
    return v;
}

void idleConnections(const Zul::ObjectPrx& prx, int port, int count) {
    const std::int64_t before = serverRss(prx);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int k = 0; k < count; ++k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            std::printf("stopped at %d connections: %s\n", k, std::strerror(errno));
            break;
        }
        char hdr[14];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, hdr, sizeof hdr, MSG_WAITALL) != 14) {
            std::printf("connection %d was not validated\n", k);
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t after = serverRss(prx);
    std::printf("%-44s %14.0f B  (%zu connections, server RSS %ld -> %ld KiB)\n", "server memory per idle connection",
                fds.empty() ? 0.0 : static_cast<double>(after - before) * 1024.0 / static_cast<double>(fds.size()),
                fds.size(), static_cast<long>(before), static_cast<long>(after));
    for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && std::string(argv[1]) == "server") return runServer(argc, argv);
    raiseFileLimit();
    int connections = 10000;
    long scale = 10;
    long datagrams = 0;  // the datagram figure's count, if given
    std::string only;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a.rfind("--connections=", 0) == 0) connections = std::stoi(a.substr(14));
        if (a.rfind("--only=", 0) == 0) only = "," + a.substr(7) + ",";
        if (a == "--quick") scale = 1;
        if (a.rfind("--datagrams=", 0) == 0) datagrams = std::stol(a.substr(12));
        if (a == "--ssl") ::setenv("ZUL_BENCH_TRANSPORT", "ssl", 1);
    }
    auto want = [&](const char* name) {
        return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos;
    };

    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        ::close(pipeFd[0]);
        ::execl("/proc/self/exe", argv[0], "server", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    char buf[32] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
        const ssize_t r = ::read(pipeFd[0], buf + got, 1);
        if (r <= 0 || buf[got] == '\n') break;
        ++got;
    }
    const int port = std::atoi(buf);
    const char* space = std::strchr(buf, ' ');
    const int udpPort = space != nullptr ? std::atoi(space + 1) : 0;
    if (port <= 0 || udpPort <= 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }

    int status = 0;
    {
        Zul::CommunicatorPtr c = Zul::initialize(argc, argv);
        Zul::ObjectPrx prx = c->stringToProxy("bench @ " + transport() + "://127.0.0.1:" + std::to_string(port));
        prx->zul_ping();

        if (want("raw")) rawLoopback(30000 * scale);
        if (want("oneway")) {
            printRate("oneway, 64 B, one connection", static_cast<double>(200000 * scale),
                      onewayRun(prx->zul_oneway(), prx, 200000 * scale, 64, 0));
        }
        if (want("batch")) {
            double cpuNs = 0;
            const auto d = onewayRun(prx->zul_batchOneway(), prx, 500000 * scale, 64, 1000, &cpuNs);
            printRate("batched oneway, 64 B, flushed every 1,000", static_cast<double>(500000 * scale), d);
            std::printf("%-44s %14.0f ns\n", "  the caller's processor time per request", cpuNs);
        }
        if (want("1k")) {
            const long n = 50000 * scale;
            const auto d = onewayRun(prx->zul_oneway(), prx, n, 1024, 0);
            std::printf("%-44s %14.1f MB/s\n", "oneway, 1 KiB", static_cast<double>(n) * 1024 / 1e6 / seconds(d));
        }
        if (want("datagram") || want("batchdatagram")) {
            Zul::ObjectPrx udp = c->stringToProxy("bench @ udp://127.0.0.1:" + std::to_string(udpPort));
            if (want("datagram")) {
                datagramRun("datagram, 64 B", udp->zul_datagram(), prx, datagrams > 0 ? datagrams : 50000 * scale, 0);
            }
            if (want("batchdatagram")) {
                datagramRun("batched datagram, 64 B, flushed every 1,000", udp->zul_batchDatagram(), prx,
                            200000 * scale, 1000);
            }
        }
        if (want("twoway")) twowayRun(prx, 1, 5000 * scale);
        if (want("twoway16")) twowayRun(prx, 16, 1000 * scale);
        if (want("idle") && transport() == "tcp") idleConnections(prx, port, connections);
        c->destroy();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    return 0;
}
