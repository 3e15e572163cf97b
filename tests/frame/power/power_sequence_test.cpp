// Power over more than one request: before the device started, a power-up
// that failed and the one after it, where the port's hooks run, and a
// removal that arrives while a power-up is under way.
#include "tests/frame/power/power_fixture.h"

#include <gmock/gmock.h>

#include <atomic>

namespace powertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(PowerTest, BeforeStartARequestIsPassedDownUntouched)
{
    host::DevNodeDescription description;
    description.instancePath = u"USB\\VID_5A56&PID_0488\\BARE1";
    description.hardwareIds = {u"USB\\VID_5A56&PID_0488"};
    PDEVICE_OBJECT pdo = host::CreatePdo(description, std::make_shared<host::TestPdo>());
    ASSERT_EQ(mDriver->DriverExtension->AddDevice(mDriver, pdo), STATUS_SUCCESS);
    auto* device = static_cast<TmcFunctionDevice*>(OwnerOf(HeaderOf(pdo->AttachedDevice)));
    ASSERT_EQ(device->CurrentPnpState(), Added);

    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(host::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, d3), STATUS_SUCCESS);
    // A wait-wake too reaches the bus, which answers with what it carries.
    EXPECT_EQ(host::SendPower(pdo, IRP_MN_WAIT_WAKE, SystemPowerState, d3), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host::CallCount("BusPower"), 2u);
    EXPECT_EQ(host::RecordedPowerState(pdo, DevicePowerState).DeviceState, PowerDeviceD3);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceUnspecified);
    EXPECT_THAT(Watch().Calls(), IsEmpty());

    EXPECT_EQ(host::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    host::DeletePdo(pdo);
}

TEST_F(PowerTest, AFailedPowerUpLeavesTheLowStateSoTheNextIsProcessedAgain)
{
    TmcFunctionDevice* device = PlugStarted();
    ASSERT_EQ(SendSystem(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    {
        std::lock_guard guard(Watch().lock);
        Watch().powerUpAnswers = {STATUS_DEVICE_DATA_ERROR};
    }

    EXPECT_EQ(SendSystem(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD3);
    EXPECT_EQ(SendDevice(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);

    const std::vector<HookCall> calls = Watch().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].hook, Hook::PowerDown);
    EXPECT_EQ(calls[1].hook, Hook::PowerUp);
    EXPECT_EQ(calls[2].hook, Hook::PowerUp);
}

// The host's power manager asks before a sleep (a query, which never
// reaches the port) and needs no answer for a shutdown.
TEST_F(PowerTest, SleepWakeAndShutdownOfTheSystem)
{
    TmcFunctionDevice* device = PlugStarted();
    EXPECT_EQ(host::Suspend().status, STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD3);
    EXPECT_EQ(host::Resume().status, STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);
    EXPECT_EQ(host::Shutdown().status, STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD3);
    host::ResetSystemPower();

    // Query S3 and its device query, set S3: then the port; set S0 and D0:
    // then the port; set S5: then the port.
    EXPECT_THAT(Watch().Calls(),
                ElementsAre(HookCall{Hook::PowerDown, PowerDeviceD3, 3}, HookCall{Hook::PowerUp, PowerDeviceD0, 6},
                            HookCall{Hook::PowerDown, PowerDeviceD3, 7}));
    EXPECT_EQ(host::CallCount("BusPower"), 8u);
}

// A refused sleep query leaves the device working; the port is not called.
TEST_F(PowerTest, ARefusedSleepQueryLeavesTheDeviceWorking)
{
    TmcFunctionDevice* device = PlugStarted();
    host::AddFault({.service = "BusPower", .nth = 1, .status = STATUS_DEVICE_BUSY});
    const host::PowerOutcome outcome = host::Suspend();
    EXPECT_EQ(outcome.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(host::CurrentSystemPower(), host::SystemPower::Working);
    EXPECT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);
    EXPECT_THAT(Watch().Calls(), IsEmpty());
}

// PowerDown runs in the dispatch path; PowerUp blocks on the port's mutex,
// so it runs on a worker thread at PASSIVE_LEVEL, never in the completion
// routine of the thread whose request came back.
TEST_F(PowerTest, PowerUpRunsOnAWorkerThreadAndPowerDownInTheSendersThread)
{
    PlugStarted();
    ASSERT_EQ(SendDevice(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(SendDevice(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    const std::vector<HookCall> calls = Watch().Calls();
    ASSERT_THAT(calls,
                ElementsAre(HookCall{Hook::PowerDown, PowerDeviceD3, 0}, HookCall{Hook::PowerUp, PowerDeviceD0, 2}));
    EXPECT_EQ(calls[0].thread, KeGetCurrentThread());
    EXPECT_EQ(calls[1].irql, PASSIVE_LEVEL);
    EXPECT_NE(calls[1].thread, KeGetCurrentThread());
}

// The power-up's remove-lock reference holds the removal at its drain: the
// function device and the port are deleted only after the power-up work has
// completed the request and left them.
TEST_F(PowerTest, RemovalDuringAPowerUpWaitsForItToFinish)
{
    TmcFunctionDevice* device = PlugStarted();
    ASSERT_EQ(SendDevice(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    Watch().holdPowerUp = true;

    std::atomic<NTSTATUS> powerUp{STATUS_PENDING};
    PKTHREAD sender = host::StartThread(host::ThreadKind::User, "power",
                                        [&] { powerUp = SendDevice(IRP_MN_SET_POWER, PowerDeviceD0); });
    KeWaitForSingleObject(&Watch().powerUpEntered, Executive, KernelMode, FALSE, nullptr);

    std::atomic<bool> removed{false};
    PKTHREAD remover = host::StartThread(host::ThreadKind::User, "remover", [&] {
        Unplug();
        removed = true;
    });
    WaitUntil([&] { return host::IsWaiting(remover) && device->CurrentPnpState() == Removed; });
    EXPECT_FALSE(removed);
    EXPECT_EQ(host::PoolUsageOf(TmcFunctionDevice::kPoolTag).blocks, 1u);
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 1u);

    KeSetEvent(&Watch().powerUpRelease, IO_NO_INCREMENT, FALSE);
    host::JoinThread(sender);
    host::JoinThread(remover);
    EXPECT_TRUE(removed);
    EXPECT_EQ(powerUp, STATUS_SUCCESS);
    EXPECT_EQ(host::PoolUsageOf(TmcFunctionDevice::kPoolTag).blocks, 0u);
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
}

}  // namespace
}  // namespace powertest
