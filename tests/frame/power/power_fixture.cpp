#include "tests/frame/power/power_fixture.h"

namespace powertest {
namespace {

class WatchedFunctionDevice : public TmcFunctionDevice {
public:
    void OnPowerDown(DEVICE_POWER_STATE state) override
    {
        Record(Hook::PowerDown, state);
        TmcFunctionDevice::OnPowerDown(state);
    }

    NTSTATUS OnPowerUp(DEVICE_POWER_STATE state) override
    {
        Record(Hook::PowerUp, state);
        PowerWatch& watch = Watch();
        if (watch.holdPowerUp) {
            KeSetEvent(&watch.powerUpEntered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&watch.powerUpRelease, Executive, KernelMode, FALSE, nullptr);
        }
        {
            std::lock_guard guard(watch.lock);
            if (!watch.powerUpAnswers.empty()) {
                const NTSTATUS answer = watch.powerUpAnswers.front();
                watch.powerUpAnswers.pop_front();
                return answer;
            }
        }
        return TmcFunctionDevice::OnPowerUp(state);
    }

private:
    static void Record(Hook hook, DEVICE_POWER_STATE state)
    {
        PowerWatch& watch = Watch();
        std::lock_guard guard(watch.lock);
        watch.calls.push_back({hook, state, host::CallCount("BusPower"), KeGetCurrentIrql(), KeGetCurrentThread()});
    }
};

// TmcDriver::AddDevice with the watched class.
NTSTATUS WatchedAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice)
{
    auto* device = new (NonPagedPool, TmcFunctionDevice::kPoolTag) WatchedFunctionDevice;
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->mDriver = gDriver;
    const NTSTATUS status = device->OnAddDevice(driverObject, physicalDevice);
    if (status != STATUS_SUCCESS) {
        delete device;
    }
    return status;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const HookCall& call)
{
    return out << (call.hook == Hook::PowerDown ? "PowerDown(D" : "PowerUp(D") << int(call.state) - 1 << ") after "
               << call.busRequests << " bus requests";
}

std::vector<HookCall> PowerWatch::Calls()
{
    std::lock_guard guard(lock);
    return calls;
}

PowerWatch& Watch()
{
    static auto* watch = new PowerWatch;
    return *watch;
}

void PowerTest::SetUp()
{
    PowerWatch& watch = Watch();
    {
        std::lock_guard guard(watch.lock);
        watch.calls.clear();
        watch.powerUpAnswers.clear();
    }
    watch.holdPowerUp = false;
    KeInitializeEvent(&watch.powerUpEntered, NotificationEvent, FALSE);
    KeInitializeEvent(&watch.powerUpRelease, NotificationEvent, FALSE);

    // A platform version that needs PoStartNextPowerIrp, so the host checks
    // that every path calls it.
    host::SetOsVersion(5, 1);
    host::ResetRegistry();
    host::ClearEventLog();
    ASSERT_EQ(host::LoadDriver({u"zorvport", DriverEntry, {u"USB\\VID_5A56&PID_0488"}}, &mDriver), STATUS_SUCCESS);
    mDriver->DriverExtension->AddDevice = WatchedAddDevice;
    mBus = std::make_unique<usbsim::UsbBus>();
}

void PowerTest::TearDown()
{
    host::ClearFaults();
    Unplug();
    mBus.reset();
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);
    }
    EXPECT_EQ(host::LiveIrpCount(), 0u);
    host::SetOsVersion(10, 0);
}

TmcFunctionDevice* PowerTest::PlugStarted()
{
    mPlugged = mBus->Plug(std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{}));
    EXPECT_EQ(mPlugged.arrival, host::Arrival::Started);
    PDEVICE_OBJECT fdo = mPlugged.pdo->AttachedDevice;
    return static_cast<TmcFunctionDevice*>(OwnerOf(HeaderOf(fdo)));
}

void PowerTest::Unplug()
{
    if (mPlugged.pdo != nullptr && !mUnplugged) {
        mUnplugged = true;
        mBus->Unplug(mPlugged);
    }
}

NTSTATUS PowerTest::SendDevice(UCHAR minor, DEVICE_POWER_STATE state)
{
    POWER_STATE power;
    power.DeviceState = state;
    return host::SendPower(mPlugged.pdo, minor, DevicePowerState, power);
}

NTSTATUS PowerTest::SendSystem(UCHAR minor, SYSTEM_POWER_STATE state)
{
    POWER_STATE power;
    power.SystemState = state;
    return host::SendPower(mPlugged.pdo, minor, SystemPowerState, power);
}

void PowerTest::WaitUntil(const std::function<bool()>& done)
{
    while (!done()) {
        LARGE_INTEGER tick{.QuadPart = -10000};
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
}

}  // namespace powertest
