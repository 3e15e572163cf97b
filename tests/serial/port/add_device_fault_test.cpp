// AddDevice under the host's fault injection: every allocation and every
// service that can fail, failed in turn, in both modes. A failed AddDevice
// returns the failure and leaves no device object, pool block or key handle
// behind; one whose failure is only an option read succeeds.
#include "tests/serial/port/port_fixture.h"

#include "host/user/host_user.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

class AddDeviceFaultTest : public PortTest, public ::testing::WithParamInterface<bool> {
protected:
    // A PDO the test hands to AddDevice itself, so that the calls counted
    // are AddDevice's own.
    void SetUp() override
    {
        PortTest::SetUp();
        const std::u16string instance = InstancePath("FAULT1");
        host::PresetHardwareDword(instance, u"StaticDeviceObject", GetParam() ? 1 : 0);
        host::DevNodeDescription description;
        description.instancePath = instance;
        description.hardwareIds = {kInstrumentId};
        mPdo = host::CreatePdo(description, std::make_shared<host::TestPdo>());
        host::AssignDevNodeDriverKey(host::PdoDevNode(mPdo), host::PortsClassGuid, host::PortsClassName);
    }
    void TearDown() override
    {
        host::DeletePdo(mPdo);
        PortTest::TearDown();
    }

    NTSTATUS AddDevice() { return mDriver->DriverExtension->AddDevice(mDriver, mPdo); }
    void Remove() { ASSERT_EQ(host::SendPnp(mPdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS); }
    uint64_t CallsOfAddDevice(const char* service)
    {
        host::ClearFaults();
        EXPECT_EQ(AddDevice(), STATUS_SUCCESS);
        const uint64_t calls = host::CallCount(service);
        Remove();
        return calls;
    }
    void ExpectNothingLeft(const std::map<ULONG, host::PoolUsage>& pool, const std::string& what)
    {
        EXPECT_EQ(mDriver->DeviceObject, nullptr) << what;
        EXPECT_EQ(mPdo->AttachedDevice, nullptr) << what;
        EXPECT_EQ(host::OpenKeyHandleCount(), 0u) << what;
        EXPECT_THAT(Ports(), ::testing::IsEmpty()) << what;
        const auto now = host::PoolUsageByTag();
        EXPECT_EQ(now.size(), pool.size()) << what;
        for (const auto& [tag, usage] : pool) {
            EXPECT_EQ(now.count(tag) ? now.at(tag).blocks : 0, usage.blocks) << what << ": " << host::TagName(tag);
        }
    }

    PDEVICE_OBJECT mPdo = nullptr;
};

TEST_P(AddDeviceFaultTest, EveryFailingServiceInTurnLeavesNothingBehind)
{
    const auto pool = host::PoolUsageByTag();
    for (const char* service : {"ExAllocatePoolWithTag", "IoOpenDeviceRegistryKey", "IoCreateDevice",
                                "IoAttachDeviceToDeviceStack", "IoGetDeviceProperty", "IoAllocateWorkItem"}) {
        const uint64_t calls = CallsOfAddDevice(service);
        const bool staticOnly =
            std::string(service) == "IoGetDeviceProperty" || std::string(service) == "IoAllocateWorkItem";
        if (GetParam() || !staticOnly) {
            EXPECT_GT(calls, 0u) << service;
        }
        for (uint32_t nth = 1; nth <= calls; nth++) {
            const std::string what = std::string(service) + " call " + std::to_string(nth);
            host::ClearFaults();
            // A refused name is tried again with the next number: refuse them all.
            host::AddFault({.service = service, .nth = nth, .count = kDeviceNumbers});
            const NTSTATUS status = AddDevice();
            host::ClearFaults();
            if (NT_SUCCESS(status)) {
                Remove();  // the failure was an option read, which takes its default
            }
            ExpectNothingLeft(pool, what);
        }
    }
}

struct FaultRow {
    const char* name;
    bool staticMode;
    host::FaultPlan plan;
    NTSTATUS expected;
};

class AddDeviceFailureRow : public AddDeviceFaultTest {};

const FaultRow kRows[] = {
    {"FunctionDevicePool",
     false,
     {.service = "ExAllocatePoolWithTag", .tag = TmcFunctionDevice::kPoolTag},
     STATUS_INSUFFICIENT_RESOURCES},
    {"PortPool", false, {.service = "ExAllocatePoolWithTag", .tag = SerialPort::kPoolTag}, STATUS_NO_MEMORY},
    {"DriverKeyNamePool",
     true,
     {.service = "ExAllocatePoolWithTag", .tag = TmcFunctionDevice::kDriverKeyNameTag},
     STATUS_NO_MEMORY},
    {"StaticIdPool", true, {.service = "ExAllocatePoolWithTag", .tag = PoolWideString::kPoolTag}, STATUS_NO_MEMORY},
    {"AttachRefused", false, {.service = "IoAttachDeviceToDeviceStack"}, STATUS_UNSUCCESSFUL},
    {"KeyNotOpened",
     false,
     {.service = "IoOpenDeviceRegistryKey", .nth = 1, .status = STATUS_ACCESS_DENIED},
     STATUS_ACCESS_DENIED},
    {"DriverKeyNameUnreadable",
     true,
     {.service = "IoGetDeviceProperty", .status = STATUS_INVALID_PARAMETER_2},
     STATUS_INVALID_PARAMETER_2},
    {"EveryDynamicNameRefused",
     false,
     {.service = "IoCreateDevice", .nth = 1, .status = STATUS_OBJECT_NAME_COLLISION, .count = kDeviceNumbers},
     STATUS_OBJECT_NAME_COLLISION},
    {"StaticFunctionDeviceRefused",
     true,
     {.service = "IoCreateDevice", .nth = 1, .status = STATUS_NO_SUCH_DEVICE},
     STATUS_NO_SUCH_DEVICE},
    {"CloseWorkItemRefused", true, {.service = "IoAllocateWorkItem"}, STATUS_INSUFFICIENT_RESOURCES},
    {"EveryStaticPortNameRefused",
     true,
     {.service = "IoCreateDevice", .nth = 2, .status = STATUS_OBJECT_NAME_COLLISION, .count = kDeviceNumbers},
     STATUS_OBJECT_NAME_COLLISION},
};

TEST_P(AddDeviceFailureRow, EachRowFailsWithItsStatus)
{
    const auto pool = host::PoolUsageByTag();
    for (const FaultRow& row : kRows) {
        if (row.staticMode != GetParam()) {
            continue;
        }
        host::ClearFaults();
        host::AddFault(row.plan);
        EXPECT_EQ(AddDevice(), row.expected) << row.name;
        host::ClearFaults();
        ExpectNothingLeft(pool, row.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AddDeviceFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Static" : "Dynamic"); });
INSTANTIATE_TEST_SUITE_P(Modes, AddDeviceFailureRow, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Static" : "Dynamic"); });

}  // namespace
}  // namespace porttest
