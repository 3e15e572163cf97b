// The rules of a function driver in a stack the PnP manager built, each
// silent on the driver written as the platform asks and firing, naming the
// routine at fault, once that driver breaks it.
#include "tests/host/io/io_fixture.h"
#include "tests/host/io/wdm_driver.h"

#include <gmock/gmock.h>

namespace iotest {
namespace {

using ::testing::HasSubstr;
using wdmdriver::Fault;

POWER_STATE DeviceState(DEVICE_POWER_STATE state)
{
    POWER_STATE power;
    power.DeviceState = state;
    return power;
}

POWER_STATE SystemState(SYSTEM_POWER_STATE state)
{
    POWER_STATE power;
    power.SystemState = state;
    return power;
}

void QueryDeviceText(PDEVICE_OBJECT pdo)
{
    host::SendPnp(pdo, IRP_MN_QUERY_DEVICE_TEXT);
}

void UndefinedPnpMinor(PDEVICE_OBJECT pdo)
{
    constexpr UCHAR kUndefined = 0x42;
    host::SendPnp(pdo, kUndefined);
}

void QueryCapabilities(PDEVICE_OBJECT pdo)
{
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    auto withCapabilities = [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    };
    EXPECT_EQ(host::SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, withCapabilities), STATUS_SUCCESS);
}

void SetDeviceD3(PDEVICE_OBJECT pdo)
{
    host::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, DeviceState(PowerDeviceD3));
}

void QueryHibernate(PDEVICE_OBJECT pdo)
{
    EXPECT_EQ(host::SendPower(pdo, IRP_MN_QUERY_POWER, SystemPowerState, SystemState(PowerSystemHibernate)),
              STATUS_UNSUCCESSFUL);
}

void SystemControl(PDEVICE_OBJECT pdo)
{
    host::SendRequest(pdo, {.major = IRP_MJ_SYSTEM_CONTROL});
}

void SystemControlForTheDevice(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    auto forTheDevice = [fdo](PIO_STACK_LOCATION stack) {
        stack->Parameters.Others.Argument1 = fdo;  // Parameters.WMI.ProviderId
    };
    host::RequestResult result = host::SendRequest(pdo, {.major = IRP_MJ_SYSTEM_CONTROL, .setup = forTheDevice});
    EXPECT_EQ(result.status, STATUS_SUCCESS);
}

void Unplug(PDEVICE_OBJECT pdo)
{
    host::Unplug(pdo);
}

struct RuleCase {
    const char* what;
    Fault fault;
    ULONG osMajor;
    void (*act)(PDEVICE_OBJECT pdo);
    const char* rule;    // null: silent even with the fault
    const char* caller;  // the routine the report names
    size_t reports;
};

constexpr char kRemoveLockRule[] = "detached or deleted before its remove lock was released";

const RuleCase kCases[] = {
    {"unhandled PnP request with its status changed", Fault::StatusOnUnhandledPnp, 10, QueryDeviceText,
     "unhandled PnP request passed down with its status changed", "wdmdriver::PassDown", 1},
    {"a minor code the platform does not define", Fault::StatusOnUnhandledPnp, 10, UndefinedPnpMinor,
     "unhandled PnP request passed down with its status changed", "wdmdriver::PassDown", 1},
    {"a request the driver may handle keeps what it set", Fault::StatusOnUnhandledPnp, 10, QueryCapabilities, nullptr,
     nullptr, 0},
    {"set-power completed above the PDO", Fault::PowerCompletedHere, 10, SetDeviceD3, "power request not passed down",
     "wdmdriver::DispatchPower", 1},
    {"a vetoed query-power need not go down", Fault::None, 10, QueryHibernate, nullptr, nullptr, 0},
    {"PoStartNextPowerIrp missing before 6.0", Fault::NoStartNextPowerIrp, 5, SetDeviceD3,
     "PoStartNextPowerIrp missing", "wdmdriver::DispatchPower", 1},
    {"PoStartNextPowerIrp not needed from 6.0", Fault::NoStartNextPowerIrp, 10, SetDeviceD3, nullptr, nullptr, 0},
    {"system control completed above the PDO", Fault::SystemControlCompleted, 10, SystemControl,
     "system control request not forwarded", "wdmdriver::DispatchSystemControl", 1},
    {"a WMI request for the device is answered by it", Fault::SystemControlCompleted, 10, SystemControlForTheDevice,
     nullptr, nullptr, 0},
    {"removal detaches before the remove lock wait", Fault::DetachBeforeRemoveLock, 10, Unplug, kRemoveLockRule,
     "wdmdriver::RemoveDevice", 1},
    {"removal never waits on the remove lock", Fault::RemoveLockNotWaited, 10, Unplug, kRemoveLockRule,
     "wdmdriver::RemoveDevice", 2},
};

class StackRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const host::DriverImage image{wdmdriver::kServiceName, wdmdriver::DriverEntry, {wdmdriver::kHardwareId}};
        ASSERT_EQ(host::LoadDriver(image, &mDriver), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        wdmdriver::SetFault(Fault::None);
        host::SetOsVersion(10, 0);
        host::UnloadDriver(mDriver);
    }

    // A started stack: the PDO (referenced) with the driver's device above it.
    PDEVICE_OBJECT Plug()
    {
        host::DevNodeDescription description;
        description.instancePath = std::u16string(wdmdriver::kHardwareId) + u"\\RULES";
        description.hardwareIds = {wdmdriver::kHardwareId};
        host::Arrival arrival;
        PDEVICE_OBJECT pdo = host::PlugDevice(description, std::make_shared<host::TestPdo>(), &arrival);
        EXPECT_EQ(arrival, host::Arrival::Started);
        ObReferenceObject(pdo);
        return pdo;
    }
    void Leave(PDEVICE_OBJECT pdo)
    {
        if (!host::IsRemoved(pdo)) {
            host::Unplug(pdo);
        }
        ObDereferenceObject(pdo);
    }

    PDRIVER_OBJECT mDriver = nullptr;
};

TEST_F(StackRulesTest, EachRuleIsSilentOnTheSoundDriverAndNamesTheRoutineThatBreaksIt)
{
    for (const RuleCase& c : kCases) {
        SCOPED_TRACE(c.what);
        host::SetOsVersion(c.osMajor, 0);
        for (Fault fault : {Fault::None, c.fault}) {
            PDEVICE_OBJECT pdo = Plug();
            wdmdriver::SetFault(fault);
            std::vector<host::ViolationRecord> records;
            {
                CapturedViolations captured;
                c.act(pdo);
                records = captured.Records();
            }
            wdmdriver::SetFault(Fault::None);
            Leave(pdo);
            if (fault == Fault::None || c.rule == nullptr) {
                for (const host::ViolationRecord& record : records) {
                    ADD_FAILURE() << "unexpected: " << record.rule << " in " << record.caller;
                }
                continue;
            }
            ASSERT_EQ(records.size(), c.reports);
            for (const host::ViolationRecord& record : records) {
                EXPECT_EQ(record.rule, c.rule);
                EXPECT_THAT(record.caller, HasSubstr(c.caller));
            }
        }
    }
}

TEST_F(StackRulesTest, RemovalReportsTheDetachAndTheDeleteThatCameBeforeTheWait)
{
    PDEVICE_OBJECT pdo = Plug();
    wdmdriver::SetFault(Fault::RemoveLockNotWaited);
    std::vector<host::ViolationRecord> records;
    {
        CapturedViolations captured;
        host::Unplug(pdo);
        records = captured.Records();
    }
    Leave(pdo);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0].details, HasSubstr("IoDetachDevice"));
    EXPECT_THAT(records[1].details, HasSubstr("IoDeleteDevice"));
}

}  // namespace
}  // namespace iotest
