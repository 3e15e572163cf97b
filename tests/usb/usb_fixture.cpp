#include "tests/usb/usb_fixture.h"

#include "host/core/host.h"
#include "host/pnp/devnode.h"
#include "tests/support/link_demo.h"

// Global because the driver's dispatch routine is a plain function and has no test object to ask.
std::function<NTSTATUS(PIRP)> gDeviceControlHook;

namespace {

const char16_t kInstrumentId[] = u"USB\\VID_1234&PID_5678";

// Device-control requests of the test driver's device go to the test's hook.
NTSTATUS DeviceControl(PIRP irp)
{
    // The hook takes over the request: it has to complete or park it, as nothing more is done with
    // the request here.
    if (gDeviceControlHook) {
        return gDeviceControlHook(irp);
    }
    // The result is stored before the completion, and the return value is a constant, because the
    // request may no longer be touched once it has been completed.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace

std::vector<uint8_t> InstrumentConfiguration()
{
    // The builder takes endpoint numbers, so the direction bit is masked off: 0x82 becomes 2. The
    // 3 must match the endpoints that follow, and tests rely on their order.
    return DescriptorSet(1)
        .Interface(0, 0, 3)
        .BulkOut(kBulkOut & 0x0F, 512)
        .BulkIn(kBulkIn & 0x0F, 512)
        .InterruptIn(kInterruptIn & 0x0F, 8)
        .Build();
}

TestOwner::TestOwner()
{
    // The lock must be initialised before the reader and the writer learn of it.
    KeInitializeSpinLock(&linkLock);
    reader.SetOwner(&linkLock);
    writer.SetOwner(&linkLock);
}

TestOwner::~TestOwner()
{
    // Both streams are shut down first, so the Refill in ReleaseHeldNodes meets a reader that has
    // already stopped. Kept nodes go back while the members still exist, since those are destroyed
    // after this body.
    reader.ShutdownStream();
    writer.ShutdownStream();
    ReleaseHeldNodes();
}

void TestOwner::DeliverRead(TransferNode* node)
{
    std::lock_guard<std::mutex> guard(mMutex);
    // The bytes are copied because the buffer can be used again as soon as the node is returned.
    // Only the transferred part counts, so an empty transfer adds an empty entry.
    mDelivered.emplace_back(node->buffer, node->buffer + node->transferred);
    if (keepNodes) {
        mKept.push_back(node);
    } else {
        TransferPool::ReturnNode(node);
    }
}

void TestOwner::NotifyWritable()
{
    writable++;
}

void TestOwner::ReleaseHeldNodes()
{
    // The link lock is taken before the mutex and held across the refill. The mutex is released
    // before Refill, so a delivery on this same thread could take it without blocking on itself.
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        for (TransferNode* node : mKept) {
            TransferPool::ReturnNode(node);
        }
        mKept.clear();
    }
    reader.Refill();
    KeReleaseSpinLock(&linkLock, irql);
}

std::vector<std::vector<uint8_t>> TestOwner::Delivered()
{
    // The list is copied under the mutex, so the caller can read it while further deliveries
    // arrive.
    std::lock_guard<std::mutex> guard(mMutex);
    return mDelivered;
}

void UsbTest::SetUp()
{
    ASSERT_EQ(testsupport::LoadDemoDriver(u"usbtest", {kInstrumentId}, &mDriver, DeviceControl), STATUS_SUCCESS);

    device = std::make_shared<FakeUsbDevice>();
    device->deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    device->configuration = InstrumentConfiguration();
    host::DevNodeDescription description;
    description.instancePath = std::u16string(kInstrumentId) + u"\\SN1";
    description.hardwareIds = {kInstrumentId};
    host::Arrival arrival;
    mPdo = host::PlugDevice(description, device, &arrival);
    ASSERT_EQ(arrival, host::Arrival::Started);
    workDevice = testsupport::DemoFunctionDevice(mPdo);
    ASSERT_NE(workDevice, nullptr);
    link = testsupport::DemoLowerLink(workDevice);
    owner = std::make_unique<TestOwner>();
}

void UsbTest::TearDown()
{
    // The owner goes first, while device and driver still exist, because its shutdown may still
    // complete parked requests. The hook is cleared next, as it can refer to the finished test.
    owner.reset();
    gDeviceControlHook = nullptr;
    host::ClearFaults();
    // TearDown also runs when SetUp has failed halfway, so the device and the driver may be
    // missing.
    if (mPdo != nullptr) {
        host::Unplug(mPdo);
    }
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);
    }
}

void UsbTest::SelectConfiguration()
{
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(owner->configuration.PrepareSelectConfiguration(link), STATUS_SUCCESS);
    ASSERT_EQ(owner->configuration.SelectConfiguration(link), STATUS_SUCCESS);
}

void UsbTest::ConfigureReader(ULONG count, ULONG bufferSize)
{
    SelectConfiguration();
    ASSERT_EQ(owner->reader.Configure(link, &owner->configuration, kBulkIn, workDevice, owner.get(), count, bufferSize),
              STATUS_SUCCESS);
}

void UsbTest::ConfigureWriter(ULONG count, ULONG bufferSize)
{
    SelectConfiguration();
    ASSERT_EQ(
        owner->writer.Configure(link, &owner->configuration, kBulkOut, workDevice, owner.get(), count, bufferSize),
        STATUS_SUCCESS);
}

bool UsbTest::WaitFor(const std::function<bool()>& done, LONGLONG limitMs)
{
    // The condition is tested before the limit, so success at the last moment counts. A limit of 0
    // tests once without sleeping, and a limit of 3 sleeps three times and tests four times.
    for (LONGLONG waited = 0; !done(); waited++) {
        if (waited >= limitMs) {
            return false;
        }
        LARGE_INTEGER interval;
        // A negative interval is relative to now and counts in units of 100 ns.
        interval.QuadPart = -10000;  // 1 ms of virtual time
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return true;
}
