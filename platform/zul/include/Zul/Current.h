#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/OperationMode.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>

#include <cstdint>
#include <string>

namespace Zul {

class ObjectAdapter;
using ObjectAdapterPtr = ZulUtil::Handle<ObjectAdapter>;
class Connection;
using ConnectionPtr = ZulUtil::Handle<Connection>;

// What a servant learns about the request it is dispatching.
struct ZUL_API Current {
    // Out of line: they need the adapter and connection complete, and this
    // header must compile without them (servant bases take a Current as a
    // default argument).
    Current();
    ~Current();
    Current(const Current& other);
    Current(Current&& other) noexcept;
    Current& operator=(const Current& other);
    Current& operator=(Current&& other) noexcept;

    ObjectAdapterPtr adapter;  // the adapter that dispatches it
    ConnectionPtr con;         // null for a collocated call
    Identity id;
    std::string facet;
    std::string operation;
    OperationMode mode = OperationMode::Normal;
    Context ctx;
    std::int32_t requestId = 0;  // 0 for oneway, batched and collocated requests
};

}  // namespace Zul
