// Per-device parameters read from the hardware key of a device node.
#include "frame/registry_params.h"
#include "frame_fixture.h"

#include <vector>

namespace {

// Reads numbers and strings through a key handle opened on a test device node, while the host
// helpers preset and inspect the same hardware key by its instance path. The fixture opens that
// handle for each test and closes it afterwards. The cases show the two readers differ: an
// unusable number is replaced by a default, in memory and where possible in the registry, whereas
// a failed string read leaves both the buffer and the registry as they were.
constexpr char16_t kInstance[] = u"USB\\VID_1234&PID_0001\\REGISTRY0";

class RegistryTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        host::ResetRegistry();  // each case starts from an empty hardware key
        host::DevNodeDescription description;
        description.instancePath = kInstance;
        // The node carries the same instance path the host helpers are given, which is what makes
        // their presets visible through mKey.
        mPdo = host::CreatePdo(description, std::make_shared<host::TestPdo>());
        ASSERT_EQ(STATUS_SUCCESS, OpenDeviceKey(&mKey, mPdo, KEY_ALL_ACCESS));
        ASSERT_NE(nullptr, mKey);
    }
    // Runs even when an assertion in SetUp stopped it early, hence the null check. The key is
    // closed before its device node is deleted.
    void TearDown() override
    {
        if (mKey != nullptr) {
            ZwClose(mKey);
        }
        host::DeletePdo(mPdo);
        FrameTest::TearDown();
    }

    std::vector<uint8_t> Stored(const char16_t* name)
    {
        auto value = host::ReadHardwareValue(kInstance, name);
        return value ? value->data : std::vector<uint8_t>{};
    }

    HANDLE mKey = nullptr;
};

TEST_F(RegistryTest, OpeningAgainClosesTheHandleInTheSlot)
{
    // Opening into an occupied slot closes one handle and adds one, so the count must not change;
    // a leaked handle would make it one higher.
    size_t open = host::OpenKeyHandleCount();
    ASSERT_EQ(STATUS_SUCCESS, OpenDeviceKey(&mKey, mPdo, KEY_READ));
    EXPECT_EQ(open, host::OpenKeyHandleCount());
}

TEST_F(RegistryTest, NumberReadAsStored)
{
    host::PresetHardwareDword(kInstance, u"WaitOnClose", 250);
    ULONG value = 0;
    // Initial value 0, default 7 and stored 250 all differ, so the result shows which of them was
    // used.
    EXPECT_EQ(STATUS_SUCCESS, ReadDwordValue(mKey, WIDE("WaitOnClose"), &value, 7));
    EXPECT_EQ(250u, value);
    EXPECT_EQ(250u, host::ReadHardwareValue(kInstance, u"WaitOnClose")->Dword());
}

// Missing, mistyped and short values are replaced by the default, in the
// registry too.
TEST_F(RegistryTest, UnusableNumberIsReplacedByItsDefault)
{
    struct Case {
        const char* what;
        std::function<void()> preset;
    };
    const ULONG shortData = 0x0101;
    const Case cases[] = {
        {"missing", [] {}},
        {"a string of the same name", [] { host::PresetHardwareString(kInstance, u"StaticDeviceObject", u"1"); }},
        {"two bytes of REG_DWORD",
         [&] { host::PresetHardwareValue(kInstance, u"StaticDeviceObject", REG_DWORD, &shortData, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::DeleteRegistryValue(host::HardwareKeyPath(kInstance), u"StaticDeviceObject");
        c.preset();
        ULONG value = 99;
        EXPECT_EQ(STATUS_SUCCESS, ReadDwordValue(mKey, WIDE("StaticDeviceObject"), &value, 5));
        EXPECT_EQ(5u, value);
        auto stored = host::ReadHardwareValue(kInstance, u"StaticDeviceObject");
        ASSERT_TRUE(stored);
        EXPECT_EQ(static_cast<ULONG>(REG_DWORD), stored->type);
        EXPECT_EQ(5u, stored->Dword());
    }
}

// A read that fails for another reason (here the registry refuses the query)
// yields the default in memory but leaves the user's setting alone.
TEST_F(RegistryTest, TransientFailureNeverOverwritesTheSetting)
{
    host::PresetHardwareDword(kInstance, u"DefaultLineState", 0x30);
    host::AddFault({.service = "RtlQueryRegistryValues", .status = STATUS_INSUFFICIENT_RESOURCES});
    ULONG value = 99;
    // The caller gets the status of the failed read, yet value still changes from 99 to the
    // default 0.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, ReadDwordValue(mKey, WIDE("DefaultLineState"), &value, 0));
    host::ClearFaults();
    EXPECT_EQ(0u, value);
    EXPECT_EQ(0x30u, host::ReadHardwareValue(kInstance, u"DefaultLineState")->Dword());
}

TEST_F(RegistryTest, DefaultThatCannotBeWrittenIsStillUsed)
{
    // A second handle without write access. The value is missing, so the reader tries to store the
    // default and is refused; that status is returned although value already holds a usable 0.
    HANDLE readOnly = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, OpenDeviceKey(&readOnly, mPdo, KEY_READ));
    ULONG value = 99;
    EXPECT_EQ(STATUS_ACCESS_DENIED, ReadDwordValue(readOnly, WIDE("IgnorePurgeTxClear"), &value, 0));
    EXPECT_EQ(0u, value);
    EXPECT_FALSE(host::ReadHardwareValue(kInstance, u"IgnorePurgeTxClear"));
    ZwClose(readOnly);
}

struct StringCase {
    const char* what;
    std::u16string stored;
    bool terminated;
    NTSTATUS status;
    std::u16string read;
};

TEST_F(RegistryTest, StringsAgainstACapacityOf40)
{
    const std::u16string name39(39, u'n');
    const std::u16string name40(40, u'n');
    const StringCase cases[] = {
        {"39 characters and terminator fit", name39, true, STATUS_SUCCESS, name39},
        {"40 characters do not", name40, true, STATUS_BUFFER_TOO_SMALL, u"previous"},
        {"39 without terminator get one", name39, false, STATUS_SUCCESS, name39},
        {"40 without terminator do not fit either", name40, false, STATUS_BUFFER_TOO_SMALL, u"previous"},
        {"unterminated short name", u"COM7", false, STATUS_SUCCESS, u"COM7"},
        {"empty value", u"", true, STATUS_SUCCESS, u""},
        {"empty value without terminator", u"", false, STATUS_SUCCESS, u""},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.what);
        host::WriteRegistryString(host::HardwareKeyPath(kInstance), u"DeviceObjectName", c.stored, c.terminated);
        WCHAR buffer[41];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        std::copy_n(u"previous", 9, buffer);
        EXPECT_EQ(c.status, ReadStringValue(mKey, WIDE("DeviceObjectName"), buffer, 40));
        EXPECT_EQ(c.read, std::u16string(buffer));
        EXPECT_EQ(u'#', buffer[40]) << "written past the capacity";
    }
}

TEST_F(RegistryTest, MissingOrMistypedStringLeavesTheBufferAndWritesNothing)
{
    WCHAR buffer[40] = u"previous";
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, ReadStringValue(mKey, WIDE("PortName"), buffer, 40));
    EXPECT_EQ(u"previous", std::u16string(buffer));
    // Unlike the number reader, the string reader has no default to write, so a missing value
    // stays missing.
    EXPECT_FALSE(host::ReadHardwareValue(kInstance, u"PortName"));

    host::PresetHardwareDword(kInstance, u"PortName", 3);
    EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH, ReadStringValue(mKey, WIDE("PortName"), buffer, 40));
    EXPECT_EQ(u"previous", std::u16string(buffer));
    EXPECT_EQ(3u, host::ReadHardwareValue(kInstance, u"PortName")->Dword());
}

}  // namespace
