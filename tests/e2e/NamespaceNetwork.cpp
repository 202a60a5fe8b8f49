/*
 * Builds a small network from Linux network namespaces by running the system's ip and nft tools as
 * child processes. The outcome of enterOwnNamespace is kept in file-level state, which
 * unavailableReason reads before it looks for the tools. The constructor makes the bridge, and
 * addNode then attaches one namespace per call to it. Commands for the test's own namespace go
 * through run, those for a node through runIn, which puts nsenter in front and hands over to run,
 * where a non-zero exit code becomes an exception.
 */
#include "e2e/NamespaceNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace CorvaneE2E {

namespace {

using namespace std::chrono_literals;

// The tools, by absolute path (ChildProcess does not search PATH); "" when
// one is not installed.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The link's text, such as net:[4026532001], identifies the namespace, so equal texts mean the
// same namespace. A link that cannot be read gives an empty string, not an exception.
std::string namespaceOf(const std::string& link) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

bool enteredOwnNamespace = false;
std::string enterFailure = "the test did not move into a network namespace of its own";

}  // namespace

std::string NamespaceNetwork::enterOwnNamespace() {
    // On Linux this moves only the calling thread; threads and children created later inherit its
    // namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        enterFailure =
            std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) + " (it needs root, or CAP_SYS_ADMIN)";
        return enterFailure;
    }
    enteredOwnNamespace = true;
    return "";
}

std::string NamespaceNetwork::unavailableReason() {
    if (!enteredOwnNamespace) return enterFailure;
    for (const char* name : {"ip", "nft", "nsenter", "unshare", "sleep", "sh"}) {
        if (tool(name).empty()) {
            return std::string("`") + name + "' is not installed (packages iproute2, nftables, util-linux)";
        }
    }
    return "";
}

NamespaceNetwork::NamespaceNetwork() {
    run({"ip", "link", "set", "lo", "up"});
    run({"ip", "link", "add", "name", "br0", "type", "bridge"});
    run({"ip", "addr", "add", bridgeAddress() + "/24", "dev", "br0"});
    run({"ip", "link", "set", "br0", "up"});
}

NamespaceNetwork::~NamespaceNetwork() {
    // Killing the holders ends the namespaces, once the programs started
    // in them have ended too; the bridge goes with the test's namespace.
    for (auto& node : nodes_) node.holder->kill();
}

int NamespaceNetwork::addNode() {
    const int n = static_cast<int>(nodes_.size());
    CorvaneTestSupport::ProcessOptions options;
    // Without --fork, unshare turns into sleep within the same process, so the holder's pid stays
    // the one whose /proc entry names the namespace. The sleep also limits a node's life to an
    // hour.
    options.argv = {tool("unshare"), "--net", tool("sleep"), "3600"};
    options.stopGrace = 0ms;
    Node node;
    node.holder = std::make_unique<CorvaneTestSupport::ChildProcess>(options);
    const std::string link = "/proc/" + std::to_string(node.holder->pid()) + "/ns/net";
    const std::string own = namespaceOf("/proc/self/ns/net");
    // The holder has its namespace once its link differs from ours.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        const std::string ns = namespaceOf(link);
        // Until unshare has done its work the child is still in our namespace; going on then would
        // put eth0 there.
        if (!ns.empty() && ns != own) break;
        if (!node.holder->running() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the holder of namespace " + std::to_string(n) +
                                     " did not make it: " + node.holder->errorOutput());
        }
        std::this_thread::sleep_for(1ms);
    }
    node.netns = link;
    const std::string pid = std::to_string(node.holder->pid());
    // runIn looks the node up in nodes_, so the entry must exist before the commands below. The
    // move empties `node`, hence the pid is read first.
    nodes_.push_back(std::move(node));
    const std::string veth = "veth" + std::to_string(n);
    // The peer is created directly in the holder's namespace, so every node can call it eth0,
    // while the bridge ends share one namespace and need the number.
    run({"ip", "link", "add", "name", veth, "type", "veth", "peer", "name", "eth0", "netns", pid});
    run({"ip", "link", "set", veth, "master", "br0"});
    run({"ip", "link", "set", veth, "up"});
    runIn(n, {"ip", "link", "set", "lo", "up"});
    runIn(n, {"ip", "addr", "add", address(n) + "/24", "dev", "eth0"});
    runIn(n, {"ip", "link", "set", "eth0", "up"});
    // Connects back off exponentially (SYNs after 1, 3, 7 s), as on most
    // kernels, also where the kernel would first retry every second.
    runIn(n, {"sh", "-c", "f=/proc/sys/net/ipv4/tcp_syn_linear_timeouts; [ ! -e $f ] || echo 0 > $f"});
    return n;
}

std::vector<std::string> NamespaceNetwork::launcher(int node) const {
    return {tool("nsenter"), "--net=" + nodes_.at(static_cast<std::size_t>(node)).netns, "--"};
}

// Rules in `a` alone cut both directions: packets from `b` are dropped on input, packets to `b` on
// output. A further cut with another peer adds its rules to the same table.
void NamespaceNetwork::cut(int a, int b) {
    const std::string peer = address(b);
    runIn(a, {"nft",
              "add table inet corvane_cut; "
              "add chain inet corvane_cut in { type filter hook input priority 0; }; "
              "add rule inet corvane_cut in ip saddr " +
                  peer +
                  " drop; "
                  "add chain inet corvane_cut out { type filter hook output priority 0; }; "
                  "add rule inet corvane_cut out ip daddr " +
                  peer + " drop"});
}

// Deletes the whole table, so every cut made in `a` is lifted at once. Without an earlier cut nft
// fails and this throws.
void NamespaceNetwork::heal(int a) { runIn(a, {"nft", "delete table inet corvane_cut"}); }

void NamespaceNetwork::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = argv;
    command[0] = tool(argv[0]);
    const auto result = CorvaneTestSupport::run(command, {}, 10s);
    if (result.rc != 0) {
        std::string text;
        for (const auto& word : argv) text += (text.empty() ? "" : " ") + word;
        throw std::runtime_error("`" + text + "' failed (" + std::to_string(result.rc) + "): " + result.out +
                                 result.err);
    }
}

void NamespaceNetwork::runIn(int node, std::vector<std::string> argv) const {
    // nsenter stays a bare name because run resolves the first word; the inner tool must be
    // resolved here.
    std::vector<std::string> command = {"nsenter", "--net=" + nodes_.at(static_cast<std::size_t>(node)).netns, "--",
                                        tool(argv[0])};
    command.insert(command.end(), argv.begin() + 1, argv.end());
    run(command);
}

}  // namespace CorvaneE2E
