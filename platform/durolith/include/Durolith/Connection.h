#pragma once

#include <Durolith/DurolithExport.h>
#include <Zul/Communicator.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <string>

namespace Durolith {

// A counted connection to one environment: one SQLite file,
// "<Durolith.Home>/<envName>.db". All connections to the same file within a
// process share one SQLite handle and its mutex, so connections are cheap and
// may be used from any thread at the same time. A connection belongs to the
// process that made it: after fork, the child makes its own (using an
// inherited one raises DatabaseException).
class DUROLITH_API Connection : public ZulUtil::Shared {
public:
    // The communicator given to createConnection; codecs use it.
    virtual Zul::CommunicatorPtr getCommunicator() const = 0;
    // The environment name given to createConnection.
    virtual std::string getName() const = 0;
};
using ConnectionPtr = ZulUtil::Handle<Connection>;

// Opens (creating it and its folder when missing) the environment `envName`
// under the folder named by the property Durolith.Home of `communicator`.
// Raises DatabaseException for an unacceptable name (empty, ".", "..", or with
// '/', '\\' or a NUL byte), a folder that cannot be made, or a file that is
// not a usable database.
// Blocks until the file is open; may wait up to Durolith.BusyTimeout for
// another process that holds the file locked.
DUROLITH_API ConnectionPtr createConnection(const Zul::CommunicatorPtr& communicator, const std::string& envName);

}  // namespace Durolith
