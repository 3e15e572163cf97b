// Every allocating call of pool creation, configuration preparation and
// synchronous requests, failed in turn by the host's fault injection: the
// operation fails with its status and leaves nothing allocated.
#include "tests/usb/usb_fixture.h"

#include "host/core/core.h"
#include "usb/control_request.h"

namespace {

class AllocationFaultTest : public UsbTest {
protected:
    // Fails each call of service that a clean run of operation makes, one at
    // a time; undo releases what a successful run built.
    void FailEachCall(const char* service, const std::function<NTSTATUS()>& operation,
                      const std::function<void()>& undo, NTSTATUS expected)
    {
        SCOPED_TRACE(service);
        host::ClearFaults();
        const std::string clean = host::LeakReport();
        ASSERT_EQ(operation(), STATUS_SUCCESS);
        const uint64_t calls = host::CallCount(service);
        undo();
        ASSERT_GT(calls, 0u);
        for (uint64_t n = 1; n <= calls; n++) {
            host::ClearFaults();
            host::FaultPlan plan;
            plan.service = service;
            plan.nth = uint32_t(n);
            host::AddFault(plan);
            EXPECT_EQ(operation(), expected) << "call " << n << " of " << calls;
            host::ClearFaults();
            EXPECT_EQ(host::LeakReport(), clean) << "call " << n << " of " << calls;
            undo();
        }
    }
};

TEST_F(AllocationFaultTest, CreateNodes)
{
    TransferPool pool;
    auto create = [&] { return pool.CreateNodes(3, 512); };
    auto destroy = [&] { pool.DestroyNodes(); };
    for (const char* service : {"ExAllocatePoolWithTag", "IoAllocateMdl"}) {
        FailEachCall(service, create, destroy, STATUS_NO_MEMORY);
    }
}

TEST_F(AllocationFaultTest, PrepareSelectConfiguration)
{
    auto prepare = [&] { return owner->configuration.PrepareSelectConfiguration(link); };
    auto release = [&] { owner->configuration.ReleaseConfiguration(); };
    for (const char* service : {"ExAllocatePoolWithTag", "IoAllocateIrp", "USBD_CreateConfigurationRequestEx"}) {
        FailEachCall(service, prepare, release, STATUS_INSUFFICIENT_RESOURCES);
    }
}

TEST_F(AllocationFaultTest, SubmitUrbSync)
{
    uint8_t buffer[18];
    auto read = [&] { return GetDescriptor(link, USB_DEVICE_DESCRIPTOR_TYPE, buffer, sizeof(buffer), nullptr); };
    FailEachCall(
        "IoAllocateIrp", read, [] {}, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device->Count(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), 1u) << "nothing sent without a packet";
}

}  // namespace
