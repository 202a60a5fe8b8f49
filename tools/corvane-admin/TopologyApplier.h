#pragma once

#include <Corvane/Corvane.h>
#include <Zul/Communicator.h>

#include <cstddef>
#include <iosfwd>

#include "Topology.h"

namespace CorvaneAdmin {

struct ApplyOptions {
    bool prune = false;   // remove the links of listed topics that the file does not have
    bool dryRun = false;  // print the changes, make none
};

// Makes a federation look as a topology file says: creates the topics that
// are missing, links what is not linked, changes costs (and targets) that
// differ and, with prune, unlinks what the file does not have. Topics are
// never destroyed. It reads every instance before it changes anything, so a
// manager that cannot be reached fails the command with nothing done; a
// change that fails half way stops it, and running it again finishes the
// rest.
//
// Prints one line per change as it is made (dry run: as it would be made),
// then a summary. Used by one thread.
class TopologyApplier {
public:
    // `timeoutMs` bounds every remote call; -1 for none.
    TopologyApplier(Zul::CommunicatorPtr communicator, int timeoutMs);

    // Returns the number of changes made (dry run: that would be made).
    std::size_t apply(const Topology& topology, const ApplyOptions& options, std::ostream& out);

private:
    Zul::ObjectPrx withTimeout(const Zul::ObjectPrx& prx) const;

    const Zul::CommunicatorPtr communicator_;
    const int timeoutMs_;
};

}  // namespace CorvaneAdmin
