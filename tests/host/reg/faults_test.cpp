// Each fault-injectable service of the registry, device nodes and event log
// fails as the platform's would, and does none of its work.
#include "reg_fixture.h"

using namespace regtest;

namespace {

class FaultTest;

struct FaultCase {
    const char* service;
    NTSTATUS planned;   // the plan's status, 0 for the service's own
    NTSTATUS expected;  // what the caller sees
    // Calls the service once and returns its status (an event-log entry:
    // STATUS_SUCCESS or STATUS_NO_MEMORY for none); checks that a failed call
    // left nothing behind.
    NTSTATUS (*call)(FaultTest&);
};

class FaultTest : public DeviceTest, public ::testing::WithParamInterface<FaultCase> {
public:
    static NTSTATUS OpenKey(FaultTest& t)
    {
        HANDLE key = reinterpret_cast<HANDLE>(1);
        NTSTATUS status = IoOpenDeviceRegistryKey(t.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
        if (NT_SUCCESS(status)) {
            ZwClose(key);
        } else {
            EXPECT_EQ(key, nullptr);
        }
        return status;
    }

    static NTSTATUS GetProperty(FaultTest& t)
    {
        WCHAR buffer[64];
        ULONG length = 99;
        NTSTATUS status = IoGetDeviceProperty(t.pdo, DevicePropertyHardwareID, sizeof buffer, buffer, &length);
        EXPECT_EQ(length == 0, !NT_SUCCESS(status));
        return status;
    }

    static NTSTATUS SetValue(FaultTest& t)
    {
        HANDLE key = t.OpenHardwareKey();
        ULONG one = 1;
        UNICODE_STRING name = Counted(u"WaitOnClose");
        NTSTATUS status = ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof one);
        ZwClose(key);
        EXPECT_EQ(host::ReadHardwareValue(Instance, u"WaitOnClose").has_value(), NT_SUCCESS(status));
        return status;
    }

    static NTSTATUS WriteValue(FaultTest&)
    {
        ULONG one = 1;
        NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0",
                                                REG_DWORD, &one, sizeof one);
        EXPECT_EQ(host::RegistryKeyExists(host::SerialCommKey), NT_SUCCESS(status));
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0");
        return status;
    }

    static NTSTATUS AllocateEntry(FaultTest& t)
    {
        PVOID entry = IoAllocateErrorLogEntry(t.device, 64);
        if (entry == nullptr) {
            return STATUS_NO_MEMORY;
        }
        IoWriteErrorLogEntry(entry);
        return STATUS_SUCCESS;
    }
};

TEST_P(FaultTest, ServiceFailsWithThePlatformsFailure)
{
    const FaultCase& c = GetParam();
    MakeNode();
    host::FaultPlan plan;
    plan.service = c.service;
    plan.nth = 1;
    plan.status = c.planned;
    host::AddFault(plan);
    EXPECT_EQ(c.call(*this), c.expected);
    EXPECT_EQ(c.call(*this), STATUS_SUCCESS) << "only the planned call fails";
}

INSTANTIATE_TEST_SUITE_P(
    Services, FaultTest,
    ::testing::Values(FaultCase{"IoOpenDeviceRegistryKey", 0, STATUS_INSUFFICIENT_RESOURCES, FaultTest::OpenKey},
                      FaultCase{"IoOpenDeviceRegistryKey", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
                                FaultTest::OpenKey},
                      FaultCase{"IoGetDeviceProperty", 0, STATUS_INSUFFICIENT_RESOURCES, FaultTest::GetProperty},
                      FaultCase{"ZwSetValueKey", 0, STATUS_INSUFFICIENT_RESOURCES, FaultTest::SetValue},
                      FaultCase{"RtlWriteRegistryValue", 0, STATUS_INSUFFICIENT_RESOURCES, FaultTest::WriteValue},
                      FaultCase{"IoAllocateErrorLogEntry", 0, STATUS_NO_MEMORY, FaultTest::AllocateEntry}),
    [](const auto& info) {
        return std::string(info.param.service) + (info.param.planned != 0 ? "_planned_status" : "");
    });

}  // namespace
