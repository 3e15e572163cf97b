// A small bus for the link's tests and tools: a PDO behaviour that hosts a
// usbsim::UsbDevice and answers the URBs the driver sends (descriptors,
// select configuration with pipe handles, class requests, bulk and interrupt
// transfers, pipe abort and reset) at the level of what travels on the wire,
// and keeps a trace of every URB. IN transfers wait until the device has a
// packet and end on a short packet or a full buffer; completions run at
// DISPATCH_LEVEL. A test may make the n-th bulk-OUT transfer fail.
#pragma once

#include "host/host_io.h"
#include "platform/wdk.h"
#include "usbsim/usb_device.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace linktest {

struct UrbTrace {
    USHORT function = 0;
    uint8_t endpoint = 0;  // transfers and pipe requests
    usbsim::SetupPacket setup{};  // class requests
    std::vector<uint8_t> data;  // OUT: as sent; IN: as received
    NTSTATUS status = STATUS_PENDING;  // packet status once completed
};

class SimBus : public host::BusDevice, public usbsim::DeviceListener {
public:
    explicit SimBus(std::shared_ptr<usbsim::UsbDevice> device);
    ~SimBus() override;

    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
    void InReady(uint8_t endpointAddress) override;
    void Detached() override {}

    std::vector<UrbTrace> Trace();
    void ClearTrace();
    // Bulk-OUT transfers counted from now; the n-th (1-based) fails.
    void FailBulkOut(uint32_t nth);
    // IN transfers waiting on an endpoint.
    size_t OutstandingIn(uint8_t endpoint);

private:
    struct Pending {
        PIRP irp;
        URB* urb;
        uint8_t endpoint;
        std::vector<uint8_t> bytes;
        size_t trace;
        USBD_STATUS failure = USBD_STATUS_SUCCESS;  // the device stalled or has gone
    };
    static DRIVER_CANCEL CancelPending;
    NTSTATUS Dispatch(PIRP irp, URB* urb, size_t trace);
    NTSTATUS Descriptor(PIRP irp, URB* urb, size_t trace);
    NTSTATUS Select(PIRP irp, URB* urb, size_t trace);
    NTSTATUS ClassRequest(PIRP irp, URB* urb, size_t trace, uint8_t recipient);
    NTSTATUS Transfer(PIRP irp, URB* urb, size_t trace);
    NTSTATUS Abort(PIRP irp, URB* urb, size_t trace);
    NTSTATUS Reset(PIRP irp, URB* urb, size_t trace);
    NTSTATUS Finish(PIRP irp, URB* urb, size_t trace, NTSTATUS status, USBD_STATUS urbStatus);
    void Park(Pending pending);
    bool Unpark(PIRP irp, Pending* taken);
    void ServeIn();
    bool FillFromDevice(Pending& pending);  // true when the transfer has ended
    uint64_t NowMs() const;

    std::shared_ptr<usbsim::UsbDevice> mDevice;
    std::vector<uint8_t> mConfiguration;  // the descriptor set, read once
    std::mutex mMutex;  // guards what follows; never held across a device call or a completion
    std::vector<Pending> mPending;  // IN transfers, submission order
    std::vector<UrbTrace> mTrace;
    size_t mTraceBase = 0;  // records cleared before mTrace[0]
    UrbTrace mDropped;
    UrbTrace& AtLocked(size_t trace);
    bool mServing = false;
    bool mServeAgain = false;
    uint32_t mFailBulkOut = 0;
};

}  // namespace linktest
