// The USBTMC function of the simulated instrument: command messages
// assembled up to EOM and executed, answer requests turned into
// DEV_DEP_MSG_IN transfers, the class requests (capabilities, Bulk-IN abort,
// clear, status byte) and the USB488 notifications on interrupt IN.
#include "usbsim/tmc_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {

namespace {

constexpr uint32_t kHugeTransferSize = 0xFFFFFFF8u;
constexpr size_t kShortTransferBytes = 8;
constexpr uint8_t kOtherTagOffset = 0x55;
constexpr size_t kAlignment = 4;
constexpr size_t kFloodLineBytes = 9;             // eight digits and a line end
constexpr uint64_t kFloodLineCounts = 100000000;  // the count starts over past eight digits

ControlReply Stall()
{
    return {ControlStatus::Stall, {}, 0};
}

template <typename T>
ControlReply Reply(const T& answer)
{
    return {ControlStatus::Ack, DescriptorBytes(answer), 0};
}

tmc::BulkHeader AnswerHeader(uint8_t bTag, uint32_t transferSize, bool end)
{
    tmc::BulkHeader header{};
    header.MsgID = tmc::kDevDepMsgIn;
    header.bTag = bTag;
    header.bTagInverse = static_cast<uint8_t>(~bTag);
    header.TransferSize = transferSize;
    header.bmTransferAttributes = end ? tmc::kEom : 0;
    return header;
}

void Corrupt(BadHeader kind, tmc::BulkHeader& header, std::vector<uint8_t>& transfer)
{
    switch (kind) {
    case BadHeader::TransferSizePastEnd:
        header.TransferSize = static_cast<uint32_t>(transfer.size() - tmc::kHeaderSize + 1);
        break;
    case BadHeader::HugeTransferSize: header.TransferSize = kHugeTransferSize; break;
    case BadHeader::WrongTag:
        header.bTag = static_cast<uint8_t>(header.bTag + kOtherTagOffset);
        header.bTagInverse = static_cast<uint8_t>(~header.bTag);
        break;
    case BadHeader::WrongMsgId: header.MsgID = tmc::kDevDepMsgOut; break;
    case BadHeader::ShortTransfer: break;
    }
    std::memcpy(transfer.data(), &header, sizeof header);
    if (kind == BadHeader::ShortTransfer)
        transfer.resize(kShortTransferBytes);
}

}  // namespace

ControlReply TmcDevice::ClassRequest(const SetupPacket& setup)
{
    const uint8_t recipient = setup.bmRequestType & kRecipientMask;
    // Every USBTMC and USB488 request has an IN data stage.
    if (configuration == 0 || (setup.bmRequestType & kRequestDirectionIn) == 0 || bulkIn == 0)
        return Stall();
    if (recipient == kRecipientInterface && setup.wIndex == instrumentInterface)
        return InterfaceClassRequest(setup);
    if (recipient == kRecipientEndpoint && setup.wIndex == bulkIn) {
        if (setup.bRequest == tmc::kInitiateAbortBulkIn)
            return InitiateAbortBulkIn(static_cast<uint8_t>(setup.wValue));
        if (setup.bRequest == tmc::kCheckAbortBulkInStatus)
            return CheckAbortBulkInStatus();
    }
    return Stall();
}

ControlReply TmcDevice::InterfaceClassRequest(const SetupPacket& setup)
{
    switch (setup.bRequest) {
    case tmc::kGetCapabilities: return Capabilities();
    case tmc::kInitiateClear:
        // USBTMC 1.0 4.2.1.6: everything queued in either direction is dropped.
        instrument.DeviceClear();
        commandText.clear();
        commandTooLong = false;
        answerRequests.clear();
        emptyEndOwed = false;
        bulkInQueue.Clear();
        abort = {};
        return {ControlStatus::Ack, {tmc::kStatusSuccess}, 0};
    case tmc::kCheckClearStatus: return Reply(tmc::CheckClearReply{tmc::kStatusSuccess, 0});
    case tmc::kReadStatusByte: return ReadStatusByte(static_cast<uint8_t>(setup.wValue));
    default: return Stall();
    }
}

ControlReply TmcDevice::Capabilities() const
{
    tmc::Capabilities capabilities{};
    capabilities.USBTMC_status = tmc::kStatusSuccess;
    capabilities.bcdUSBTMC = tmc::kBcdUsbTmc;
    capabilities.bcdUSB488 = tmc::kBcdUsb488;
    capabilities.bmUsb488InterfaceCapabilities = tmc::kUsb488InterfaceIs4882;
    capabilities.bmUsb488DeviceCapabilities = tmc::kUsb488DeviceScpi | (interruptIn != 0 ? tmc::kUsb488DeviceSr1 : 0);
    return Reply(capabilities);
}

// USBTMC 1.0 4.2.1.4. A transfer is in progress from its answer request
// until its last packet has left the FIFO; a response whose last part went
// without EOM is still in progress, under the tag of that part's request,
// until the owed end-of-message transfer has gone.
ControlReply TmcDevice::InitiateAbortBulkIn(uint8_t bTag)
{
    auto pendingTag = [&](const AnswerRequest& r) { return r.bTag == bTag; };
    const bool inProgress = !answerRequests.empty() || !bulkInQueue.Empty() || emptyEndOwed;
    const bool matches = bulkInQueue.Holds(bTag) ||
                         std::any_of(answerRequests.begin(), answerRequests.end(), pendingTag) ||
                         (emptyEndOwed && lastAnswerRequest.bTag == bTag);

    uint8_t status = !inProgress ? tmc::kStatusFailed
                     : matches   ? tmc::kStatusSuccess
                                 : tmc::kStatusTransferNotInProgress;
    if (!faults.initiateAbortStatus.empty()) {
        status = faults.initiateAbortStatus.front();
        faults.initiateAbortStatus.pop_front();
    }
    if (status == tmc::kStatusSuccess) {
        // Answers not yet built are dropped with the rest of a response
        // message already partly sent; what is in the FIFO drains to the host.
        answerRequests.clear();
        emptyEndOwed = false;
        instrument.DiscardCurrentResponse();
        abort = {true, bTag, bulkInQueue.PayloadSent(bTag)};
    }
    return Reply(tmc::InitiateAbortBulkInReply{status, bTag});
}

ControlReply TmcDevice::CheckAbortBulkInStatus()
{
    const bool fifoHoldsData = !bulkInQueue.Empty();
    uint8_t status = abort.active && fifoHoldsData ? tmc::kStatusPending : tmc::kStatusSuccess;
    if (!faults.checkAbortStatus.empty()) {
        status = faults.checkAbortStatus.front();
        faults.checkAbortStatus.pop_front();
    }
    tmc::CheckAbortBulkInReply reply{status, uint8_t(fifoHoldsData ? 1 : 0), {0, 0}, abort.payloadSent};
    if (status != tmc::kStatusPending)
        abort.active = false;
    return Reply(reply);
}

// USB488 4.3.1: with an interrupt IN endpoint the status byte travels there.
ControlReply TmcDevice::ReadStatusByte(uint8_t bTag)
{
    const uint8_t statusByte = instrument.StatusByte();
    if (interruptIn == 0)
        return Reply(tmc::ReadStatusByteReply{tmc::kStatusSuccess, bTag, statusByte});
    interruptQueue.push_back({static_cast<uint8_t>(tmc::kStatusByteNotify | (bTag & 0x7F)), statusByte});
    notices.ready.insert(interruptIn);
    return Reply(tmc::ReadStatusByteReply{tmc::kStatusSuccess, bTag, 0});
}

// One OUT transfer holds one whole message. USBTMC 1.0 3.2.2.3: a header
// that does not check makes the device halt Bulk-OUT.
OutStatus TmcDevice::BulkOutMessage(std::span<const uint8_t> transfer, Milliseconds now)
{
    tmc::BulkHeader header{};
    if (transfer.size() < tmc::kHeaderSize) {
        HaltLocked(bulkOut);
        return OutStatus::Stall;
    }
    std::memcpy(&header, transfer.data(), sizeof header);
    const std::span<const uint8_t> rest = transfer.subspan(tmc::kHeaderSize);
    if (header.bTagInverse != static_cast<uint8_t>(~header.bTag)) {
        HaltLocked(bulkOut);
        return OutStatus::Stall;
    }
    if (header.MsgID == tmc::kDevDepMsgOut) {
        if (header.TransferSize > rest.size()) {
            HaltLocked(bulkOut);
            return OutStatus::Stall;
        }
        if (faults.vanish == VanishPoint::OnCommandMessage) {
            VanishLocked();
            return OutStatus::Gone;
        }
        CommandMessage(header, rest.first(header.TransferSize));
        return OutStatus::Ack;
    }
    if (header.MsgID == tmc::kRequestDevDepMsgIn) {
        if (faults.vanish == VanishPoint::OnAnswerRequest) {
            VanishLocked();
            return OutStatus::Gone;
        }
        if (faults.ignoredAnswerRequests > 0) {
            --faults.ignoredAnswerRequests;
            return OutStatus::Ack;
        }
        answerRequests.push_back({header.bTag, header.TransferSize, now + faults.answerDelayMs});
        lastAnswerRequest = answerRequests.back();
        BuildDueAnswers(now);
        return OutStatus::Ack;
    }
    HaltLocked(bulkOut);
    return OutStatus::Stall;
}

void TmcDevice::CommandMessage(const tmc::BulkHeader& header, std::span<const uint8_t> payload)
{
    if (!commandTooLong && commandText.size() + payload.size() > scpi::kMaxProgramMessageBytes) {
        commandTooLong = true;
        commandText.clear();
        instrument.RejectProgramMessage();
    }
    if (!commandTooLong)
        commandText.insert(commandText.end(), payload.begin(), payload.end());
    if ((header.bmTransferAttributes & tmc::kEom) == 0)
        return;
    if (!commandTooLong) {
        const std::string_view text(reinterpret_cast<const char*>(commandText.data()), commandText.size());
        commandLog.emplace_back(text);
        if (commandLog.size() > kCommandLogLength)
            commandLog.pop_front();
        instrument.Execute(text);
    }
    commandText.clear();
    commandTooLong = false;
}

void TmcDevice::BuildDueAnswers(Milliseconds now)
{
    while (!answerRequests.empty() && answerRequests.front().readyAt <= now) {
        AnswerRequest request = answerRequests.front();
        answerRequests.pop_front();
        BuildAnswer(request);
    }
}

void TmcDevice::BuildAnswer(const AnswerRequest& request)
{
    std::vector<uint8_t> transfer(tmc::kHeaderSize);
    if (emptyEndOwed || faults.emptyAnswers > 0) {
        if (!emptyEndOwed) {
            --faults.emptyAnswers;
            instrument.DiscardCurrentResponse();
        }
        emptyEndOwed = false;
        QueueAnswer(request.bTag, std::move(transfer), true);
        return;
    }
    size_t limit = request.transferSize;
    if (faults.answerPartBytes != 0)
        limit = std::min<size_t>(limit, faults.answerPartBytes);
    // The payload is taken straight from the response into the transfer.
    transfer.reserve(tmc::kHeaderSize + std::min(limit, instrument.ResponseBytesLeft()) + kAlignment);
    bool end = true;  // an empty answer ends at once
    if (instrument.ResponsePending()) {
        end = instrument.TakeResponseInto(limit, transfer);
    } else {
        instrument.ReadWithoutResponse();
    }
    if (end && faults.endInEmptyPart && transfer.size() > tmc::kHeaderSize) {
        end = false;
        emptyEndOwed = true;
    }
    QueueAnswer(request.bTag, std::move(transfer), end);
}

// transfer: room for the header, then the payload; padded here to the
// alignment, with the header (and its corruption, when one is due) in front.
void TmcDevice::QueueAnswer(uint8_t bTag, std::vector<uint8_t> transfer, bool end)
{
    const size_t payload = transfer.size() - tmc::kHeaderSize;
    const size_t padded = (payload + kAlignment - 1) / kAlignment * kAlignment;
    transfer.resize(tmc::kHeaderSize + padded, 0);
    tmc::BulkHeader header = AnswerHeader(bTag, static_cast<uint32_t>(payload), end);
    std::memcpy(transfer.data(), &header, sizeof header);
    if (!faults.badHeaders.empty()) {
        Corrupt(faults.badHeaders.front(), header, transfer);
        faults.badHeaders.pop_front();
    }
    bulkInQueue.Queue(bTag, std::move(transfer), static_cast<uint32_t>(payload));
    notices.ready.insert(bulkIn);
}

// The flood's text: each line the count of lines before it, in eight digits.
void TmcDevice::FloodLocked()
{
    if (faults.floodPartBytes == 0 || configuration == 0 || !bulkInQueue.Empty())
        return;
    size_t size = faults.floodPartBytes;
    if (lastAnswerRequest.transferSize != 0)
        size = std::min<size_t>(size, lastAnswerRequest.transferSize);
    std::vector<uint8_t> transfer(tmc::kHeaderSize);
    for (size_t i = 0; i < size; i++, floodBytes++) {
        char line[kFloodLineBytes + 1];
        const unsigned long long count = floodBytes / kFloodLineBytes % kFloodLineCounts;
        snprintf(line, sizeof line, "%08llu\n", count);
        transfer.push_back(static_cast<uint8_t>(line[floodBytes % kFloodLineBytes]));
    }
    QueueAnswer(lastAnswerRequest.bTag, std::move(transfer), true);
}

InPacket TmcDevice::BulkInPacket()
{
    std::optional<BulkInQueue::Sent> sent = bulkInQueue.TakePacket();
    if (!sent)
        return {PacketStatus::Nak, {}};
    if (abort.active && sent->bTag == abort.bTag)
        abort.payloadSent = sent->payloadSent;
    if (faults.vanish == VanishPoint::AfterAnswerPacket && sent->firstOfTransfer)
        VanishLocked();  // this packet was on the wire; nothing after it is
    return InPacket(std::move(sent->transfer), sent->offset, sent->length);
}

InPacket TmcDevice::InterruptPacket()
{
    if (interruptQueue.empty())
        return {PacketStatus::Nak, {}};
    tmc::Notification notification = interruptQueue.front();
    interruptQueue.pop_front();
    return {PacketStatus::Data, DescriptorBytes(notification)};
}

// USB488 3.4.1: a service request goes out as bNotify1 0x81 with the status
// byte, once each time the request-service condition becomes true.
void TmcDevice::CheckServiceRequest()
{
    if (!instrument.TakeServiceRequest() || interruptIn == 0)
        return;
    interruptQueue.push_back({tmc::kServiceRequestNotify, instrument.StatusByte()});
    notices.ready.insert(interruptIn);
}

}  // namespace usbsim
