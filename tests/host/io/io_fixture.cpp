#include "tests/host/io/io_fixture.h"

#include <algorithm>

namespace iotest {
namespace {

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return DeviceOf(device)->handler(device, irp);
}

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = Dispatch;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

Handler CompleteWith(NTSTATUS status)
{
    return [status](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, status); };
}

NTSTATUS PassDownWith(PDEVICE_OBJECT device, PIRP irp, Routine* routine)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Routine::Call, routine, TRUE, TRUE, TRUE);
    return IoCallDriver(DeviceOf(device)->lower, irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(DeviceOf(device)->lower, irp);
}

TestThread::TestThread(std::function<void()> body)
{
    mThread = host::StartThread(host::ThreadKind::User, "test", std::move(body));
}

TestThread::~TestThread()
{
    Join();
    ObDereferenceObject(mThread);
}

void TestThread::Join()
{
    KeWaitForSingleObject(mThread, Executive, KernelMode, FALSE, nullptr);
}

bool TestThread::Ended() const
{
    LARGE_INTEGER now{};
    return KeWaitForSingleObject(mThread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

void Sleep(int milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * milliseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void IoTest::SetUp()
{
    ASSERT_EQ(host::LoadDriver({u"iotest", TestDriverEntry, {}}, &mDriver), STATUS_SUCCESS);
}

void IoTest::TearDown()
{
    while (!mDevices.empty()) {
        RemoveDevice(mDevices.back());
    }
    host::UnloadDriver(mDriver);
}

PDEVICE_OBJECT IoTest::NewDevice(Handler handler, PDEVICE_OBJECT below, const char16_t* name, BOOLEAN exclusive)
{
    UNICODE_STRING deviceName;
    if (name != nullptr) {
        RtlInitUnicodeString(&deviceName, name);
    }
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(mDriver, sizeof(TestDevice*), name != nullptr ? &deviceName : nullptr, FILE_DEVICE_UNKNOWN,
                             0, exclusive, &device),
              STATUS_SUCCESS);
    auto* state = new TestDevice{std::move(handler)};
    *static_cast<TestDevice**>(device->DeviceExtension) = state;
    if (below != nullptr) {
        state->lower = IoAttachDeviceToDeviceStack(device, below);
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    mDevices.push_back(device);
    return device;
}

void IoTest::RemoveDevice(PDEVICE_OBJECT device)
{
    TestDevice* state = DeviceOf(device);
    if (state->lower != nullptr) {
        IoDetachDevice(state->lower);
    }
    delete state;
    IoDeleteDevice(device);
    mDevices.erase(std::find(mDevices.begin(), mDevices.end(), device));
}

CapturedViolations::CapturedViolations()
{
    host::SetCaptureViolations(true);
}

CapturedViolations::~CapturedViolations()
{
    host::SetCaptureViolations(false);
    if (!mTaken) {
        host::TakeCapturedViolations();
    }
}

std::vector<std::string> CapturedViolations::Rules()
{
    std::vector<std::string> rules;
    for (const host::ViolationRecord& record : Records()) {
        rules.push_back(record.rule);
    }
    return rules;
}

std::vector<host::ViolationRecord> CapturedViolations::Records()
{
    mTaken = true;
    return host::TakeCapturedViolations();
}

}  // namespace iotest
