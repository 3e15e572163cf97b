// Writing values: ZwSetValueKey through a handle, RtlWriteRegistryValue and
// RtlDeleteRegistryValue on the device map, and what is reported when a
// driver leaves a device-map value or a key handle behind.
#include "reg_fixture.h"

#include <gmock/gmock.h>

using namespace regtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ValuesTest : public RegistryTest {};

NTSTATUS SetDword(HANDLE key, const char16_t* name, ULONG value)
{
    UNICODE_STRING valueName = Counted(name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}

TEST_F(ValuesTest, SetValueReplacesAValueOfAnotherTypeWhateverTheCase)
{
    MakeNode();
    host::PresetHardwareString(Instance, u"StaticDeviceObject", u"yes");
    HANDLE key = OpenHardwareKey();
    EXPECT_EQ(SetDword(key, u"staticdeviceobject", 0), STATUS_SUCCESS);
    ZwClose(key);
    std::vector<host::RegistryValue> values = host::RegistryValues(host::HardwareKeyPath(Instance));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, u"StaticDeviceObject");  // the name keeps the case it was created with
    EXPECT_EQ(values[0].type, ULONG(REG_DWORD));
    EXPECT_EQ(values[0].Dword(), 0u);
}

TEST_F(ValuesTest, DataIsKeptAsWrittenEvenWithoutTerminator)
{
    MakeNode();
    HANDLE key = OpenHardwareKey();
    UNICODE_STRING name = Counted(u"PortName");
    char16_t com[] = u"COM9";
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, com, 8), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(host::ReadHardwareValue(Instance, u"PortName")->data, Bytes(u"COM9"));
}

TEST_F(ValuesTest, HandleRightsAndValidityAreChecked)
{
    MakeNode();
    HANDLE readOnly = OpenHardwareKey(KEY_READ);
    EXPECT_EQ(SetDword(readOnly, u"WaitOnClose", 1), STATUS_ACCESS_DENIED);
    ZwClose(readOnly);
    EXPECT_EQ(SetDword(readOnly, u"WaitOnClose", 1), STATUS_INVALID_HANDLE);  // closed
    EXPECT_FALSE(host::ReadHardwareValue(Instance, u"WaitOnClose"));
}

TEST_F(ValuesTest, DeviceMapValueIsWrittenCreatingItsKeyAndDeleted)
{
    ASSERT_FALSE(host::RegistryKeyExists(host::SerialCommKey));
    char16_t com[] = u"COM7";
    EXPECT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0", REG_SZ, com, sizeof com),
        STATUS_SUCCESS);
    auto value = host::ReadRegistryValue(host::SerialCommKey, u"\\Device\\zorvport0");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, ULONG(REG_SZ));
    EXPECT_EQ(value->data, Bytes(std::u16string(u"COM7\0", 5)));

    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0"), STATUS_SUCCESS);
    EXPECT_FALSE(host::ReadRegistryValue(host::SerialCommKey, u"\\Device\\zorvport0"));
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", u"x"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ValuesTest, WriteCreatesOnlyTheLastKeyOfItsPath)
{
    ULONG one = 1;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"A\\B", u"x", REG_DWORD, &one, sizeof one),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(host::RegistryKeyExists(std::u16string(host::DeviceMapKey) + u"\\A"));
}

TEST_F(ValuesTest, DeviceMapValueLeftByADriverIsReportedAtUnload)
{
    host::WriteRegistryString(host::SerialCommKey, u"\\Device\\Serial0", u"COM1");  // the system's own port
    char16_t com[] = u"COM7";
    ASSERT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0", REG_SZ, com, sizeof com),
        STATUS_SUCCESS);
    std::string report = host::LeakReport();
    EXPECT_THAT(report, HasSubstr("\\Device\\zorvport0"));
    EXPECT_THAT(report, HasSubstr("COM7"));
    EXPECT_THAT(report, Not(HasSubstr("Serial0")));

    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\zorvport0");
    EXPECT_THAT(host::LeakReport(), Not(HasSubstr("zorvport0")));
}

TEST_F(ValuesTest, OpenKeyHandleIsReportedAtUnloadUntilClosed)
{
    MakeNode();
    HANDLE key = OpenHardwareKey();
    EXPECT_THAT(host::LeakReport(), HasSubstr("Device Parameters"));
    ZwClose(key);
    EXPECT_THAT(host::LeakReport(), Not(HasSubstr("Device Parameters")));
}

TEST_F(ValuesTest, RegistryServicesAbovePassiveLevelAreViolations)
{
    MakeNode();
    HANDLE key = OpenHardwareKey();
    host::SetCaptureViolations(true);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = SetDword(key, u"WaitOnClose", 1);
    KeLowerIrql(old);
    host::SetCaptureViolations(false);
    std::vector<host::ViolationRecord> violations = host::TakeCapturedViolations();
    ZwClose(key);
    EXPECT_FALSE(NT_SUCCESS(status));
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_THAT(violations[0].details, HasSubstr("ZwSetValueKey"));
    EXPECT_FALSE(host::ReadHardwareValue(Instance, u"WaitOnClose"));
}

// Readers and writers on several host threads, while handles open and close.
TEST_F(ValuesTest, ConcurrentReadersAndWritersSeeWholeValues)
{
    MakeNode();
    constexpr int Rounds = 200;
    auto writer = [&] {
        for (int i = 0; i < Rounds; i++) {
            HANDLE key = OpenHardwareKey();
            SetDword(key, u"ReadBufferCount", static_cast<ULONG>(i));
            ZwClose(key);
        }
    };
    auto reader = [&] {
        for (int i = 0; i < Rounds; i++) {
            std::vector<Seen> seen;
            RTL_QUERY_REGISTRY_TABLE table[2] = {};
            table[0] = {RecordValue, 0, const_cast<PWSTR>(u"ReadBufferCount"), &seen, REG_NONE, nullptr, 0};
            HANDLE key = OpenHardwareKey(KEY_READ);
            EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
                      STATUS_SUCCESS);
            ZwClose(key);
            for (const Seen& s : seen) {
                EXPECT_EQ(s.data.size(), sizeof(ULONG));
            }
        }
    };
    std::vector<PKTHREAD> threads;
    for (auto body : {writer, writer}) {
        threads.push_back(host::StartThread(host::ThreadKind::User, "writer", body));
    }
    for (auto body : {reader, reader}) {
        threads.push_back(host::StartThread(host::ThreadKind::User, "reader", body));
    }
    for (PKTHREAD thread : threads) {
        host::JoinThread(thread);
    }
}

}  // namespace
