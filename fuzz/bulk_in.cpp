// The bulk-IN path of the TMC link over arbitrary transfers: each input is
// one completed bulk-IN transfer (DEV_DEP_MSG_IN header and payload, any
// length, any TransferSize) handed to the link's sink, then read back through
// PeekReceived/ConsumeReceived. Nothing may be read outside the transfer, and
// the transfer must be back in its pool afterwards.
#include "host/core/host.h"
#include "tmc/tmc_link.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr ULONG kBufferBytes = 8192;

struct Stage {
    Stage()
    {
        host::HostOptions options;
        host::Initialize(options);
        if (pool.CreateNodes(1, kBufferBytes) != STATUS_SUCCESS) {
            std::abort();
        }
    }
    TmcLink link;
    TransferPool pool;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Stage* stage = new Stage;
    TransferNode* node = stage->pool.TakeNode();
    if (node == nullptr) {
        std::abort();
    }
    const ULONG length = size < kBufferBytes ? static_cast<ULONG>(size) : kBufferBytes;
    std::memcpy(node->buffer, data, length);
    node->transferred = length;
    stage->link.DeliverBulkIn(node);

    ULONG total = 0;
    ULONG available = 0;
    while (const UCHAR* payload = stage->link.PeekReceived(&available)) {
        if (available > length || payload < node->buffer || payload + available > node->buffer + kBufferBytes) {
            std::abort();
        }
        total += available;
        stage->link.ConsumeReceived(available);
    }
    if (total + TmcHeaderSize > length && total != 0) {
        std::abort();
    }
    if (stage->pool.FreeCount() != 1) {
        std::abort();
    }
    return 0;
}
