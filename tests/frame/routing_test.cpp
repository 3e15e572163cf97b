// Request routing: every request type reaches the owner's operation under
// the device's remove lock, and nothing reaches an owner that has gone.
#include "frame/dispatch.h"
#include "frame_fixture.h"

#include <thread>
#include <vector>

namespace {

// Sends requests to a device through the registered dispatch routines and checks who answers them.
// While the owner is present, its overrides run and other types get STATUS_NOT_SUPPORTED. Once
// removal is draining the remove lock, or the owner pointer is null, the routing refuses by
// itself: STATUS_DELETE_PENDING for the types in the table below, STATUS_NO_SUCH_DEVICE for PnP
// and power. The tests compare the owner's counters to show that a refused request never reached
// it, and drain the lock to show that no reference leaked.
struct MajorCase {
    const char* what;
    UCHAR major;
};

// The request types whose remove-lock reference the dispatch routine keeps.
const MajorCase kGenericMajors[] = {
    {"create", IRP_MJ_CREATE},
    {"cleanup", IRP_MJ_CLEANUP},
    {"close", IRP_MJ_CLOSE},
    {"read", IRP_MJ_READ},
    {"write", IRP_MJ_WRITE},
    {"flush", IRP_MJ_FLUSH_BUFFERS},
    {"device control", IRP_MJ_DEVICE_CONTROL},
    {"internal device control", IRP_MJ_INTERNAL_DEVICE_CONTROL},
    {"system control", IRP_MJ_SYSTEM_CONTROL},
};

host::RequestResult Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0)
{
    host::Request request;
    request.major = major;
    request.minor = minor;
    // Reads ask for 8 bytes, the count a successful read is later expected to report as its
    // information.
    request.outputLength = major == IRP_MJ_READ ? 8 : 0;
    if (major == IRP_MJ_WRITE) {
        request.input = {'*', 'I', 'D', 'N', '?', '\n'};
    }
    // A power request keeps its arguments in the stack location, so they are filled in by this
    // callback.
    if (major == IRP_MJ_POWER) {
        request.setup = [](PIO_STACK_LOCATION location) {
            location->Parameters.Power.Type = DevicePowerState;
            location->Parameters.Power.State.DeviceState = PowerDeviceD0;
        };
    }
    return host::SendRequest(device, request);
}

using RoutingTest = FrameTest;

TEST_F(RoutingTest, EntryPointsAreRegisteredForTheElevenRequestTypes)
{
    // Each pair is a request code, cast to the pointer type only so that it fits the array, and
    // its entry point. The code is cast back to an index further down.
    const PDRIVER_DISPATCH expected[][2] = {
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_CREATE), DispatchCreate},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_CLEANUP), DispatchCleanup},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_CLOSE), DispatchClose},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_READ), DispatchRead},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_WRITE), DispatchWrite},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_FLUSH_BUFFERS), DispatchFlushBuffers},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_DEVICE_CONTROL), DispatchDeviceControl},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_INTERNAL_DEVICE_CONTROL), DispatchInternalDeviceControl},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_SYSTEM_CONTROL), DispatchSystemControl},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_POWER), DispatchPower},
        {reinterpret_cast<PDRIVER_DISPATCH>(IRP_MJ_PNP), DispatchPnp},
    };
    // IRP_MJ_MAXIMUM_FUNCTION is itself a valid index, hence the + 1 here and the <= in the loop.
    // A null slot marks a type the driver must not claim.
    std::vector<PDRIVER_DISPATCH> ours(IRP_MJ_MAXIMUM_FUNCTION + 1, nullptr);
    for (const auto& entry : expected) {
        ours[reinterpret_cast<uintptr_t>(entry[0])] = entry[1];
    }
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        PDRIVER_DISPATCH registered = mDriverObject->MajorFunction[major];
        if (ours[major] != nullptr) {
            EXPECT_EQ(ours[major], registered) << "major " << major;
        } else {
            // The content of a foreign slot is left open; it just must not be one of the driver's
            // own entry points.
            for (const auto& entry : expected) {
                EXPECT_NE(entry[1], registered) << "major " << major << " is not ours to handle";
            }
        }
    }
    EXPECT_NE(nullptr, mDriverObject->DriverExtension->AddDevice);
    EXPECT_NE(nullptr, mDriverObject->DriverUnload);
}

TEST_F(RoutingTest, OwnerHandlesWhatItOverridesAndTheRestIsNotSupported)
{
    TestDevice* device = AttachTestDevice();
    for (const MajorCase& c : kGenericMajors) {
        SCOPED_TRACE(c.what);
        host::RequestResult result = Send(device->mDeviceObject, c.major);
        bool handled = c.major == IRP_MJ_READ || c.major == IRP_MJ_DEVICE_CONTROL;
        EXPECT_EQ(handled ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, result.status) << StatusText(result.status);
        // The status in the request and the one the dispatch routine returned must agree, since
        // the request is completed before the call returns.
        EXPECT_EQ(result.status, result.returned);
        if (!handled) {
            EXPECT_EQ(0u, result.information);
        }
    }
    // The loop sent exactly one read; the next line sends a second.
    EXPECT_EQ(1, device->reads.load());
    EXPECT_EQ(8u, Send(device->mDeviceObject, IRP_MJ_READ).information);
    DestroyTestDevice(device);
}

// A class that overrides nothing answers every request type itself,
// PnP and power included, and releases the lock the routing took for them.
class BareDevice : public DeviceBase {
public:
    static constexpr ULONG kPoolTag = PoolTag("TBar");
};

TEST_F(RoutingTest, BareDeviceAnswersPnpAndPowerWithNotSupported)
{
    auto* device = new (NonPagedPool, BareDevice::kPoolTag) BareDevice;
    ASSERT_EQ(STATUS_SUCCESS, device->CreateDeviceObject(nullptr));
    device->mDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    for (UCHAR major : {IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_PNP}) {
        host::RequestResult result =
            Send(device->mDeviceObject, major, major == IRP_MJ_POWER ? IRP_MN_SET_POWER : IRP_MN_QUERY_ID);
        EXPECT_EQ(STATUS_NOT_SUPPORTED, result.status);
        EXPECT_EQ(0u, result.information);
    }
    // Every acquisition was released: draining returns at once.
    IO_REMOVE_LOCK* lock = &HeaderOf(device->mDeviceObject)->removeLock;
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLockEx(lock, device, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)));
    IoReleaseRemoveLockAndWaitEx(lock, device, sizeof(IO_REMOVE_LOCK));
    delete device;
}

// Removal drains the remove lock while a device-control request is still in
// its handler: requests that arrive meanwhile, and afterwards, are refused
// in the routing and never reach the owner.
TEST_F(RoutingTest, RequestsAfterRemovalDrainedTheRemoveLockAreRefused)
{
    TestDevice* device = AttachTestDevice();
    PDEVICE_OBJECT deviceObject = device->mDeviceObject;
    device->blockControl = true;

    host::RequestResult blocked;
    // Sent from a thread of its own, because Send does not return until the handler is let go
    // through proceed.
    PKTHREAD control = host::StartThread(host::ThreadKind::User, "held control request",
                                         [&] { blocked = Send(deviceObject, IRP_MJ_DEVICE_CONTROL); });
    // The removal may start only after the handler is entered; otherwise it could drain the lock
    // first and the control request would be refused instead of held.
    KeWaitForSingleObject(&device->entered, Executive, KernelMode, FALSE, nullptr);

    // A finished removal would overwrite this value, so finding it unchanged below proves that the
    // removal is still waiting.
    NTSTATUS removed = STATUS_PENDING;
    PKTHREAD removal = host::StartThread(host::ThreadKind::User, "removal",
                                         [&] { removed = host::SendPnp(mPdo, IRP_MN_REMOVE_DEVICE); });
    KeWaitForSingleObject(&device->removing, Executive, KernelMode, FALSE, nullptr);
    // The clock moves only once every thread is blocked: the removal is then
    // waiting for the held request to leave its handler.
    LARGE_INTEGER settle;
    // Negative means relative, in units of 100 ns: 10000 units are 1 ms.
    settle.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    EXPECT_EQ(STATUS_PENDING, removed);

    // Runs twice, during the drain and after it, since the answers must be the same. The counters
    // are compared with values taken on entry, because the owner may have served requests before.
    auto refuseEverything = [&](const char* when) {
        SCOPED_TRACE(when);
        int readsBefore = device->reads;
        for (const MajorCase& c : kGenericMajors) {
            SCOPED_TRACE(c.what);
            host::RequestResult result = Send(deviceObject, c.major);
            EXPECT_EQ(STATUS_DELETE_PENDING, result.status) << StatusText(result.status);
            EXPECT_EQ(STATUS_DELETE_PENDING, result.returned);
            EXPECT_EQ(0u, result.information);
        }
        EXPECT_EQ(readsBefore, device->reads.load());
        int pnpBefore = device->pnpRequests;
        int powerBefore = device->powerRequests;
        host::RequestResult pnp = Send(deviceObject, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, pnp.status) << StatusText(pnp.status);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, pnp.returned);
        // A power request must call PoStartNextPowerIrp even when it is refused, or the power
        // manager would hold back the next one. One refusal therefore adds exactly one call.
        const uint64_t startedBefore = host::CallCount("PoStartNextPowerIrp");
        host::RequestResult power = Send(deviceObject, IRP_MJ_POWER, IRP_MN_SET_POWER);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, power.status) << StatusText(power.status);
        EXPECT_EQ(startedBefore + 1, host::CallCount("PoStartNextPowerIrp")) << "the next power request may start";
        EXPECT_EQ(pnpBefore, device->pnpRequests.load());
        EXPECT_EQ(powerBefore, device->powerRequests.load());
    };
    refuseEverything("while the removal drains");

    // Lets the held handler finish, which releases the last reference and with it the removal.
    // Both threads write to locals of this test, so they are joined before the results are read.
    KeSetEvent(&device->proceed, IO_NO_INCREMENT, FALSE);
    host::JoinThread(control);
    host::JoinThread(removal);
    // The request accepted before the removal still completes normally.
    EXPECT_EQ(STATUS_SUCCESS, blocked.status);
    EXPECT_EQ(STATUS_SUCCESS, removed);

    refuseEverything("after the removal");
    DestroyTestDevice(device);
}

// A device object whose owner has let go (it is being deleted) refuses every
// request, and the remove lock taken for it is released again.
TEST_F(RoutingTest, RequestToADeviceWithoutOwnerIsRefused)
{
    TestDevice* device = AttachTestDevice();
    DeviceExtensionHeader* header = HeaderOf(device->mDeviceObject);
    // Clears the owner by hand while the lock is still usable, so the refusals below come from the
    // null owner and not from a drained lock.
    header->owner = nullptr;
    for (const MajorCase& c : kGenericMajors) {
        SCOPED_TRACE(c.what);
        host::RequestResult result = Send(device->mDeviceObject, c.major);
        EXPECT_EQ(STATUS_DELETE_PENDING, result.status) << StatusText(result.status);
        EXPECT_EQ(0u, result.information);
    }
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Send(device->mDeviceObject, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES).status);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Send(device->mDeviceObject, IRP_MJ_POWER, IRP_MN_SET_POWER).status);
    EXPECT_EQ(0, device->reads.load());
    // Each refused request took the lock before it found no owner. The drain returns only if all
    // of those references were given back.
    ASSERT_EQ(STATUS_SUCCESS,
              IoAcquireRemoveLockEx(&header->removeLock, device, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)));
    IoReleaseRemoveLockAndWaitEx(&header->removeLock, device, sizeof(IO_REMOVE_LOCK));
    // Put back so that the device is destroyed in the state in which it was attached.
    header->owner = device;
    DestroyTestDevice(device);
}

}  // namespace
