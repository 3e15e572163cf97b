// A small scripted USB device behind a test PDO: it answers the URBs of
// IOCTL_INTERNAL_USB_SUBMIT_URB the way a bus driver does (descriptors,
// select configuration with pipe handles, pipe reset and abort), holds IN
// transfers until the test completes them, in any order, and records every
// URB it saw. A script may take over any URB.
#pragma once

#include "host/io/host_io.h"
#include "platform/wdk.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// What the device answers to one URB.
struct UrbAnswer {
    NTSTATUS irpStatus = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    std::vector<uint8_t> data;  // an IN control request's bytes (truncated to the request's length)
    bool never = false;         // hold the request until it is cancelled
};

struct UrbRecord {
    USHORT function = 0;
    USBD_PIPE_HANDLE pipe = nullptr;          // pipe requests and transfers
    ULONG length = 0;                         // TransferBufferLength as submitted
    UCHAR descriptorType = 0;                 // descriptor requests
    bool withConfiguration = false;           // select configuration with a descriptor set
    int64_t at = 0;                           // virtual time it arrived
    std::vector<ULONG> maximumTransferSizes;  // select configuration: per pipe, in order
};

class FakeUsbDevice : public host::BusDevice {
public:
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configuration;  // the descriptor set GET_DESCRIPTOR(configuration) reads
    // Bytes the full read of the set returns (the 9-byte header read is
    // always whole); unset: as many as asked for.
    std::optional<ULONG> fullReadLength;
    // Takes over a URB when it returns an answer.
    std::function<std::optional<UrbAnswer>(const URB&)> script;
    // Runs once a URB has been answered (completed or held), before the call
    // returns to the driver: a bus driver's thread that is slow to return.
    std::function<void(USHORT function)> answered;
    // ABORT_PIPE requests that leave the pipe's transfers where they are.
    int abortsIgnored = 0;

    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;

    // The handle the device gives the pipe of an endpoint address.
    static USBD_PIPE_HANDLE PipeHandleOf(UCHAR endpointAddress);

    // IN transfers held, in arrival order.
    size_t HeldTransfers();
    // Completes the held transfer at index with data (its length is what
    // moved) and the statuses, at DISPATCH_LEVEL as a bus does.
    void CompleteTransfer(size_t index, const std::vector<uint8_t>& data, USBD_STATUS urbStatus = USBD_STATUS_SUCCESS,
                          NTSTATUS irpStatus = STATUS_SUCCESS);
    std::vector<UrbRecord> Records();
    size_t Count(USHORT function);

private:
    struct Held {
        PIRP irp;
        URB* urb;
    };
    static DRIVER_CANCEL CancelHeld;
    NTSTATUS AnswerScripted(PIRP irp, URB* urb);
    NTSTATUS Answer(PIRP irp, URB* urb);
    NTSTATUS Hold(PIRP irp, URB* urb);
    NTSTATUS AnswerDescriptor(PIRP irp, URB* urb);
    NTSTATUS AnswerSelect(PIRP irp, URB* urb);
    NTSTATUS AnswerAbort(PIRP irp, URB* urb);
    bool TakeHeld(PIRP irp);  // off the held list; false when the cancel routine has it
    static NTSTATUS Finish(PIRP irp, URB* urb, NTSTATUS irpStatus, USBD_STATUS urbStatus);

    std::mutex mMutex;  // guards the lists below; never held while a request is completed
    std::vector<Held> mHeld;
    std::vector<UrbRecord> mRecords;
};

// Answers that a script returns often.
UrbAnswer Fails(USBD_STATUS urbStatus, NTSTATUS irpStatus = STATUS_UNSUCCESSFUL);
UrbAnswer NeverAnswers();
