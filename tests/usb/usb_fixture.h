// The stage of the USB layer's tests: the demonstration function driver
// (tests/support/link_demo.h) registered for the instrument, whose device above the
// fake device's PDO gives the streams their LowerDeviceLink and their work
// device; and a test owner standing in for the link the streams belong to
// (its spin lock is their linkLock, its sinks receive what they report).
#pragma once

#include "frame/lower_device_link.h"
#include "tests/usb/descriptor_set.h"
#include "tests/usb/fake_usb_device.h"
#include "usb/in_pipe_reader.h"
#include "usb/out_pipe_writer.h"
#include "usb/usb_configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

constexpr UCHAR kBulkOut = 0x01;
constexpr UCHAR kBulkIn = 0x82;
constexpr UCHAR kInterruptIn = 0x83;

// The instrument's usual set: one USBTMC interface with bulk OUT, bulk IN
// (512-byte packets) and interrupt IN.
std::vector<uint8_t> InstrumentConfiguration();

class TestOwner : public ReadSink, public WriteSink {
public:
    TestOwner();
    ~TestOwner();

    void DeliverRead(TransferNode* node) override;
    void NotifyWritable() override;

    // Gives back every node the sink kept and asks the reader for more.
    void ReleaseHeldNodes();
    std::vector<std::vector<uint8_t>> Delivered();

    KSPIN_LOCK linkLock;
    UsbConfiguration configuration;
    InPipeReader reader;
    OutPipeWriter writer;
    std::atomic<bool> keepNodes{false};  // the sink holds delivered nodes instead of returning them
    std::atomic<int> writable{0};

private:
    std::mutex mMutex;
    std::vector<std::vector<uint8_t>> mDelivered;
    std::vector<TransferNode*> mKept;
};

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Prepares and selects the configuration of the fake device.
    void SelectConfiguration();
    // Selects the configuration and configures the reader on the bulk IN pipe.
    void ConfigureReader(ULONG count, ULONG bufferSize = 512);
    void ConfigureWriter(ULONG count = 3, ULONG bufferSize = 512);
    // Waits, on the virtual clock, until done() holds; false after limitMs.
    bool WaitFor(const std::function<bool()>& done, LONGLONG limitMs = 10000);

    std::shared_ptr<FakeUsbDevice> device;
    LowerDeviceLink* link = nullptr;
    PDEVICE_OBJECT workDevice = nullptr;
    std::unique_ptr<TestOwner> owner;

private:
    PDRIVER_OBJECT mDriver = nullptr;
    PDEVICE_OBJECT mPdo = nullptr;
};

// Requests the test driver's device receives as IRP_MJ_DEVICE_CONTROL go to
// this hook (for parking requests on queues); null completes them.
extern std::function<NTSTATUS(PIRP)> gDeviceControlHook;
