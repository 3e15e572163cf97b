#include "tests/tmc/link/link_harness.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace linktest {

std::vector<UrbRecord> LinkHarness::Trace() const
{
    std::vector<UrbRecord> records;
    std::map<uint64_t, size_t> byId;
    for (const usbsim::UrbEvent& event : bus->Trace().Events()) {
        if (event.stage == usbsim::UrbStage::Submitted) {
            UrbRecord record;
            record.function = event.function;
            record.endpoint = event.endpoint;
            record.setup = event.setup.value_or(usbsim::SetupPacket{});
            record.data = event.data;
            byId[event.id] = records.size();
            records.push_back(std::move(record));
            continue;
        }
        const auto found = byId.find(event.id);
        if (found == byId.end()) {
            continue;  // submitted before the trace was cleared
        }
        UrbRecord& record = records[found->second];
        record.status = event.irpStatus;
        if ((record.endpoint & 0x80) != 0) {
            record.data = event.data;
        }
    }
    return records;
}

void LinkHarness::FailBulkOut(uint32_t nth)
{
    usbsim::RequestKind kind;
    kind.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    kind.endpoint = usbsim::kTmcBulkOut;
    usbsim::PlannedOutcome outcome;
    outcome.statuses = usbsim::StatusesFor(USBD_STATUS_DEV_NOT_RESPONDING);
    plugged.port->PlanOutcome(kind, nth, outcome);
}

size_t LinkHarness::OutstandingIn(uint8_t endpoint) const
{
    const std::vector<UrbRecord> records = Trace();
    return std::count_if(records.begin(), records.end(), [&](const UrbRecord& urb) {
        return urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.endpoint == endpoint &&
               urb.status == STATUS_PENDING;
    });
}

std::vector<OutMessage> OutMessages(const std::vector<UrbRecord>& trace)
{
    std::vector<OutMessage> messages;
    for (const UrbRecord& urb : trace) {
        if (urb.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || (urb.endpoint & 0x80) != 0 ||
            urb.data.size() < TmcHeaderSize) {
            continue;
        }
        TmcBulkOutHeader header;
        std::memcpy(&header, urb.data.data(), sizeof(header));
        OutMessage message;
        message.msgId = header.MsgID;
        message.tag = header.bTag;
        message.tagInverse = header.bTagInverse;
        message.transferSize = header.TransferSize;
        message.eom = (header.bmTransferAttributes & TMC_ATTRIBUTE_EOM) != 0;
        message.length = urb.data.size();
        message.status = urb.status;
        if (header.MsgID == DEV_DEP_MSG_OUT) {
            const size_t n = std::min<size_t>(header.TransferSize, urb.data.size() - TmcHeaderSize);
            message.payload.assign(reinterpret_cast<const char*>(urb.data.data()) + TmcHeaderSize, n);
        }
        messages.push_back(message);
    }
    return messages;
}

std::vector<UrbRecord> ClassRequests(const std::vector<UrbRecord>& trace, uint8_t request)
{
    std::vector<UrbRecord> found;
    for (const UrbRecord& urb : trace) {
        if ((urb.function == URB_FUNCTION_CLASS_ENDPOINT || urb.function == URB_FUNCTION_CLASS_INTERFACE) &&
            urb.setup.bRequest == request) {
            found.push_back(urb);
        }
    }
    return found;
}

size_t CountFunction(const std::vector<UrbRecord>& trace, USHORT function, uint8_t endpoint)
{
    return std::count_if(trace.begin(), trace.end(),
                         [&](const UrbRecord& urb) { return urb.function == function && urb.endpoint == endpoint; });
}

}  // namespace linktest
