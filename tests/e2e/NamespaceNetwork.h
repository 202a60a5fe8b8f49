#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace CorvaneE2E {

// A private IPv4 network of network namespaces, made by a test that runs as
// root. The test process itself moves into a namespace of its own first
// (enterOwnNamespace, before any thread starts), which holds a bridge with
// the address 10.213.0.1/24. Each node is one more namespace, held open by
// a sleeping child process, with one veth interface on the bridge at
// 10.213.0.(10 + node). Nothing is made in the machine's own namespace:
// every interface, address and firewall rule goes when the processes that
// hold the namespaces end, also when the test fails or is killed (the
// holders die with the test). Used from the test thread.
class NamespaceNetwork {
public:
    // Moves the calling process into a new network namespace. Call it
    // before any thread is started, so that every later thread and child
    // shares it. Returns "" when done, otherwise why it could not be done.
    static std::string enterOwnNamespace();

    // Why namespaces cannot be made here ("" when they can): not in a
    // namespace of our own, or a tool missing.
    static std::string unavailableReason();

    // Brings up loopback and the bridge. Raises std::runtime_error with the
    // failing command and its output.
    NamespaceNetwork();
    ~NamespaceNetwork();
    NamespaceNetwork(const NamespaceNetwork&) = delete;
    NamespaceNetwork& operator=(const NamespaceNetwork&) = delete;

    // A new node on the bridge; returns its number (0, 1, ...).
    int addNode();

    static std::string bridgeAddress() { return "10.213.0.1"; }
    static std::string address(int node) { return "10.213.0." + std::to_string(10 + node); }

    // The command prefix that runs a program inside the node's namespace.
    std::vector<std::string> launcher(int node) const;

    // Drops every packet between nodes `a` and `b` (a firewall table in
    // `a`'s namespace), and lifts that again.
    void cut(int a, int b);
    void heal(int a);

private:
    // Runs a command (absolute path first), raising when it fails.
    void run(const std::vector<std::string>& argv) const;
    void runIn(int node, std::vector<std::string> argv) const;

    struct Node {
        std::unique_ptr<CorvaneTestSupport::ChildProcess> holder;
        std::string netns;  // /proc/<pid>/ns/net of the holder
    };
    std::vector<Node> nodes_;
};

}  // namespace CorvaneE2E
