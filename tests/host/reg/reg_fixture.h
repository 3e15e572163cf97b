// What the registry tests share: a clean registry, event log and fault plan
// per test, a device node with a stand-in PDO, and a query routine that
// records what it is handed.
#pragma once

#include "host/core/host.h"
#include "host/io/host_io.h"
#include "host/reg/host_reg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace regtest {

inline constexpr char16_t Instance[] = u"USB\\VID_1AB1&PID_0588\\DS1ZA0001";

// A value as a query routine received it.
struct Seen {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;

    bool operator==(const Seen&) const = default;
};

inline NTSTATUS RecordValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    static_cast<std::vector<Seen>*>(entryContext)
        ->push_back(Seen{name ? std::u16string(name) : std::u16string(), type, {bytes, bytes + length}});
    return STATUS_SUCCESS;
}

inline std::vector<uint8_t> Bytes(std::u16string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return {p, p + text.size() * sizeof(char16_t)};
}

inline std::vector<uint8_t> DwordBytes(ULONG value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return {p, p + sizeof value};
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::ClearFaults();
        host::ResetRegistry();
        host::ClearEventLog();
    }

    void TearDown() override
    {
        host::ClearFaults();
        DeletePdos();
        EXPECT_EQ(host::OpenKeyHandleCount(), 0u) << "a test left a key handle open";
    }

    // A device node with a bare test PDO; the first one made is `pdo`.
    host::DevNode* MakeNode(std::u16string_view instance = Instance) { return host::PdoDevNode(MakePdo(instance)); }

    PDEVICE_OBJECT MakePdo(std::u16string_view instance = Instance)
    {
        host::DevNodeDescription description;
        description.instancePath = std::u16string(instance);
        description.hardwareIds = {u"USB\\VID_1AB1&PID_0588&REV_0100", u"USB\\VID_1AB1&PID_0588"};
        description.compatibleIds = {u"USB\\Class_FE&SubClass_03&Prot_01", u"USB\\Class_FE&SubClass_03"};
        description.deviceDescription = u"USB Test and Measurement Device";
        description.address = 3;
        PDEVICE_OBJECT created = host::CreatePdo(description, std::make_shared<host::TestPdo>());
        pdos.push_back(created);
        if (pdo == nullptr) {
            pdo = created;
        }
        return created;
    }

    void DeletePdos()
    {
        for (PDEVICE_OBJECT created : pdos) {
            host::DeletePdo(created);
        }
        pdos.clear();
        pdo = nullptr;
    }

    // The device leaves: its PDO is deleted, its node stays.
    void RemovePdo(PDEVICE_OBJECT gone)
    {
        std::erase(pdos, gone);
        host::DeletePdo(gone);
        if (pdo == gone) {
            pdo = nullptr;
        }
    }

    HANDLE OpenHardwareKey(ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        HANDLE key = nullptr;
        EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, access, &key), STATUS_SUCCESS);
        return key;
    }

    PDEVICE_OBJECT pdo = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;
};

// A registry test with a loaded driver and a named device object of it, for
// event-log entries.
class DeviceTest : public RegistryTest {
protected:
    static NTSTATUS EmptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    void SetUp() override
    {
        RegistryTest::SetUp();
        ASSERT_EQ(host::LoadDriver({u"zorvlog", EmptyEntry, {}}, &driver), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\zorvport0");
        ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        DeletePdos();  // before the unload's leak check
        IoDeleteDevice(device);
        host::UnloadDriver(driver);
        RegistryTest::TearDown();
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

// A counted string over a literal.
inline UNICODE_STRING Counted(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

inline std::u16string Text(const UNICODE_STRING& s)
{
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

}  // namespace regtest
