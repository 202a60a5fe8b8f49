#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "AdminError.h"

namespace CorvaneAdmin {

// A topology file failed to read or parse: the text is "FILE:LINE: what is
// wrong" (or "FILE: ..." for the file as a whole). Exit code 2.
class TopologyError : public UsageError {
public:
    using UsageError::UsageError;
};

// The federation a topology file describes: instances (each a topic
// manager), the topics each must have and the links between them. The
// format is one statement per line; '#' starts a comment:
//
//   instance NAME MANAGER      MANAGER: a manager proxy ("... @ tcp://...")
//                              or HOST[:PORT] for
//                              "Corvane/TopicManager @ tcp://HOST:PORT"
//                              (port 10000 by default; [IPV6]:PORT)
//   topic INSTANCE TOPIC...    the topics that instance must have
//   link INSTANCE/TOPIC INSTANCE/TOPIC [COST]
//                              upstream, downstream, cost (default 0)
//
// See docs/tools.md, "apply". A plain value; parse() checks everything that
// can be checked without a network: unknown instances and topics, duplicate
// statements, bad costs.
struct Topology {
    struct Instance {
        std::string name;
        std::string manager;  // the manager's proxy text
        int line = 0;
    };
    struct Topic {
        std::string instance;
        std::string name;
        int line = 0;
    };
    struct Link {
        Topic from;
        Topic to;
        std::int32_t cost = 0;
        int line = 0;
    };

    std::vector<Instance> instances;  // in file order
    std::vector<Topic> topics;        // in file order
    std::vector<Link> links;          // in file order

    const Instance& instance(const std::string& name) const;

    // Raises TopologyError naming `fileName` and the line.
    static Topology parse(std::istream& in, const std::string& fileName);
    // Reads and parses a file; TopologyError when it cannot be read.
    static Topology load(const std::string& path);
};

// "HOST", "HOST:PORT", "[IPV6]:PORT" or a proxy text containing '@': the
// topic manager's proxy text. Raises UsageError for a bad port or host.
std::string managerProxyFromAddress(const std::string& text);

}  // namespace CorvaneAdmin
