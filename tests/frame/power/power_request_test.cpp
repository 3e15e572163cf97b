// One power request to a started function device, from D0 or from D3, with
// at most one fault below or in the driver's services: what it completes
// with, which port hooks ran and when (by the bus's count of the power
// requests it had seen), the device power state it leaves, and one
// PoStartNextPowerIrp for every power request each device handled.
#include "tests/frame/power/power_fixture.h"

#include <gmock/gmock.h>

namespace powertest {
namespace {

using ::testing::ElementsAreArray;

constexpr NTSTATUS kBusRefusal = STATUS_DEVICE_NOT_READY;
constexpr NTSTATUS kPortRefusal = STATUS_DEVICE_DATA_ERROR;

host::FaultPlan BusFails(uint32_t nth)
{
    return {.service = "BusPower", .nth = nth, .status = kBusRefusal};
}

HookCall Down(DEVICE_POWER_STATE state, uint64_t busRequests)
{
    return {Hook::PowerDown, state, busRequests};
}

HookCall Up(DEVICE_POWER_STATE state, uint64_t busRequests)
{
    return {Hook::PowerUp, state, busRequests};
}

struct PowerCase {
    const char* name;
    bool fromD3;  // a device set-power to D3 went first
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG state;
    std::vector<host::FaultPlan> faults;
    std::vector<NTSTATUS> powerUpAnswers;  // the port's PowerUp, replaced
    NTSTATUS status;                       // what the request completes with
    std::vector<HookCall> hooks;
    DEVICE_POWER_STATE after;
    uint64_t busRequests;  // power requests that reached the PDO
    uint64_t handled;      // power requests the function device was given
};

void PrintTo(const PowerCase& c, std::ostream* out)
{
    *out << c.name;
}

class OnePowerRequest : public PowerTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(OnePowerRequest, CompletesAndCallsThePortWhereItMust)
{
    const PowerCase& c = GetParam();
    TmcFunctionDevice* device = PlugStarted();
    ASSERT_EQ(device->CurrentDevicePowerState(), PowerDeviceD0);
    if (c.fromD3) {
        ASSERT_EQ(SendDevice(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    }
    {
        std::lock_guard guard(Watch().lock);
        Watch().calls.clear();
        Watch().powerUpAnswers.assign(c.powerUpAnswers.begin(), c.powerUpAnswers.end());
    }
    host::ClearFaults();
    for (const host::FaultPlan& plan : c.faults) {
        host::AddFault(plan);
    }

    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(c.state);
    EXPECT_EQ(host::SendPower(mPlugged.pdo, c.minor, c.type, state), c.status);

    EXPECT_THAT(Watch().Calls(), ElementsAreArray(c.hooks));
    EXPECT_EQ(device->CurrentDevicePowerState(), c.after);
    EXPECT_EQ(host::RecordedPowerState(device->mDeviceObject, DevicePowerState).DeviceState, c.after);
    EXPECT_EQ(host::CallCount("BusPower"), c.busRequests);
    // The bus driver calls it for each request it sees, as this driver must.
    EXPECT_EQ(host::CallCount("PoStartNextPowerIrp"), c.handled + c.busRequests);
}

constexpr UCHAR kSet = IRP_MN_SET_POWER;
constexpr UCHAR kQuery = IRP_MN_QUERY_POWER;

INSTANTIATE_TEST_SUITE_P(Requests, OnePowerRequest,
                         ::testing::Values(
                             // The device follows the system: a system request goes down, then one
                             // for the device of the same kind; the port only sees set-power.
                             PowerCase{"QuerySleepAsksTheDeviceWithoutThePort",
                                       false,
                                       kQuery,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {},
                                       PowerDeviceD0,
                                       2,
                                       2},
                             PowerCase{"SleepPowersTheDeviceDownBeforeItsRequestGoesDown",
                                       false,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {Down(PowerDeviceD3, 1)},
                                       PowerDeviceD3,
                                       2,
                                       2},
                             PowerCase{"ShutdownIsD3",
                                       false,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemShutdown,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {Down(PowerDeviceD3, 1)},
                                       PowerDeviceD3,
                                       2,
                                       2},
                             PowerCase{"WorkingPowersTheDeviceUpAfterItsRequestCameBack",
                                       true,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemWorking,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {Up(PowerDeviceD0, 2)},
                                       PowerDeviceD0,
                                       2,
                                       2},
                             PowerCase{"WorkingWhileInD0LeavesThePortAlone",
                                       false,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemWorking,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {},
                                       PowerDeviceD0,
                                       2,
                                       2},
                             PowerCase{"DeviceQueryGoesDownWithoutThePort",
                                       false,
                                       kQuery,
                                       DevicePowerState,
                                       PowerDeviceD3,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             PowerCase{"DeviceD3",
                                       false,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD3,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {Down(PowerDeviceD3, 0)},
                                       PowerDeviceD3,
                                       1,
                                       1},
                             PowerCase{"DeviceD2IsLessPowerToo",
                                       false,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD2,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {Down(PowerDeviceD2, 0)},
                                       PowerDeviceD2,
                                       1,
                                       1},
                             PowerCase{"DeviceD0FromD3",
                                       true,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD0,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {Up(PowerDeviceD0, 1)},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             PowerCase{"DeviceD0InD0IsPassedDown",
                                       false,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD0,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             PowerCase{"DeviceD3InD3IsPassedDown",
                                       true,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD3,
                                       {},
                                       {},
                                       STATUS_SUCCESS,
                                       {},
                                       PowerDeviceD3,
                                       1,
                                       1},
                             // The request carries STATUS_NOT_SUPPORTED from the I/O manager.
                             PowerCase{"WaitWakeCompletesAtOnceWithWhatItCarries",
                                       false,
                                       IRP_MN_WAIT_WAKE,
                                       SystemPowerState,
                                       PowerSystemWorking,
                                       {},
                                       {},
                                       STATUS_NOT_SUPPORTED,
                                       {},
                                       PowerDeviceD0,
                                       0,
                                       1},
                             PowerCase{"OtherMinorCodesArePassedDown",
                                       false,
                                       IRP_MN_POWER_SEQUENCE,
                                       DevicePowerState,
                                       PowerDeviceD0,
                                       {},
                                       {},
                                       STATUS_NOT_SUPPORTED,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},

                             // Failures.
                             PowerCase{"BusRefusesSleep",
                                       false,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {BusFails(1)},
                                       {},
                                       kBusRefusal,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             PowerCase{"BusRefusesSleepQuery",
                                       false,
                                       kQuery,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {BusFails(1)},
                                       {},
                                       kBusRefusal,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             PowerCase{"NoDeviceRequestForSleep",
                                       false,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {{.service = "PoRequestPowerIrp"}},
                                       {},
                                       STATUS_INSUFFICIENT_RESOURCES,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             PowerCase{"NoDeviceRequestForSleepQuery",
                                       false,
                                       kQuery,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {{.service = "PoRequestPowerIrp", .status = STATUS_NO_MEMORY}},
                                       {},
                                       STATUS_NO_MEMORY,
                                       {},
                                       PowerDeviceD0,
                                       1,
                                       1},
                             // A power-down takes effect before its request goes down.
                             PowerCase{"BusRefusesTheDeviceRequestOfSleep",
                                       false,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemSleeping3,
                                       {BusFails(2)},
                                       {},
                                       kBusRefusal,
                                       {Down(PowerDeviceD3, 1)},
                                       PowerDeviceD3,
                                       2,
                                       2},
                             PowerCase{"BusRefusesPowerUp",
                                       true,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD0,
                                       {BusFails(1)},
                                       {},
                                       kBusRefusal,
                                       {},
                                       PowerDeviceD3,
                                       1,
                                       1},
                             PowerCase{"NoWorkItemForPowerUp",
                                       true,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD0,
                                       {{.service = "IoAllocateWorkItem"}},
                                       {},
                                       STATUS_INSUFFICIENT_RESOURCES,
                                       {},
                                       PowerDeviceD3,
                                       1,
                                       1},
                             PowerCase{"PortRefusesPowerUp",
                                       true,
                                       kSet,
                                       DevicePowerState,
                                       PowerDeviceD0,
                                       {},
                                       {kPortRefusal},
                                       kPortRefusal,
                                       {Up(PowerDeviceD0, 1)},
                                       PowerDeviceD3,
                                       1,
                                       1},
                             PowerCase{"WorkingCompletesWithThePortsRefusal",
                                       true,
                                       kSet,
                                       SystemPowerState,
                                       PowerSystemWorking,
                                       {},
                                       {kPortRefusal},
                                       kPortRefusal,
                                       {Up(PowerDeviceD0, 2)},
                                       PowerDeviceD3,
                                       2,
                                       2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace powertest
