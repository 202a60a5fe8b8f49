// Feeds arbitrary bytes to the connection's frame splitter and to the
// decoders of requests, batches and replies, as a connection would: the
// input arrives in two pieces split at a position the input chooses. Every
// outcome must be a frame, a wait for more bytes, or a Zul::LocalException;
// never a crash, a hang or an allocation the header did not justify.
#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/Proxy.h>

#include <cstddef>
#include <cstdint>

#include "../../platform/zul/src/runtime/Protocol.h"

namespace {

using namespace ZulInternal::Protocol;

constexpr std::size_t kMaxMessageSize = 64 * 1024;

Zul::RuntimeInstance* instance() {
    static Zul::CommunicatorPtr communicator = [] {
        Zul::InitOptions data;
        data.properties = Zul::createProperties();
        data.properties->setProperty("Zul.ThreadPool.Dispatch.Size", "1");
        data.properties->setProperty("Zul.ThreadPool.IO.Size", "1");
        return Zul::initialize(data);
    }();
    return communicator->instance();
}

void onFrame(const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
    switch (h.type) {
        case MessageType::Request: {
            RequestHeader req;
            decodeRequest(body, size, req);
            // In-parameters often carry proxies.
            Zul::MarshalStream is(instance());
            is.bytes().assign(req.params, req.params + req.paramsSize);
            Zul::ObjectPrx prx;
            is.read(prx);
            break;
        }
        case MessageType::BatchRequest: {
            RequestHeader req;  // each request in turn
            decodeBatch(body, size, [&]() -> RequestHeader& { return req; });
            break;
        }
        case MessageType::Reply:
            decodeReply(body, size);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0] % size;
    FrameReader reader(kMaxMessageSize);
    try {
        reader.feed(data + 1, split > 0 ? split - 1 : 0, onFrame);
        if (split > 0) reader.feed(data + split, size - split, onFrame);
    } catch (const Zul::LocalException&) {
        // A malformed frame: the connection would be closed.
    }
    return 0;
}
