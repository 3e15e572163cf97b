// RtlQueryRegistryValues: what a query routine is handed, REQUIRED and
// defaults, a routine's failure, DIRECT storage with TYPECHECK, subkeys, and
// the roots a path may be relative to.
#include "reg_fixture.h"

using namespace regtest;

namespace {

class QueryTest : public RegistryTest {
protected:
    // Queries one value of the hardware key through a handle, as the driver's readers do.
    NTSTATUS QueryOne(const char16_t* name, ULONG flags, std::vector<Seen>* seen)
    {
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].QueryRoutine = RecordValue;
        table[0].Flags = flags;
        table[0].Name = const_cast<PWSTR>(name);
        table[0].EntryContext = seen;
        HANDLE key = OpenHardwareKey(KEY_READ);
        NTSTATUS status =
            RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
        ZwClose(key);
        return status;
    }
};

struct HandedCase {
    const char* what;
    ULONG storedType;
    std::u16string stored;  // the stored bytes, as characters (a DWORD as two)
    ULONG flags;
    std::vector<std::pair<ULONG, std::u16string>> handed;  // type and bytes of each call
};

class QueryHandsStoredValue : public QueryTest, public ::testing::WithParamInterface<HandedCase> {};

TEST_P(QueryHandsStoredValue, TypeDataAndLengthAsStored)
{
    const HandedCase& c = GetParam();
    MakeNode();
    host::PresetHardwareValue(Instance, u"Value", c.storedType, c.stored.data(), c.stored.size() * 2);
    std::vector<Seen> seen;
    ASSERT_EQ(QueryOne(u"Value", RTL_QUERY_REGISTRY_REQUIRED | c.flags, &seen), STATUS_SUCCESS);
    std::vector<Seen> expected;
    for (const auto& [type, bytes] : c.handed) {
        expected.push_back(Seen{u"Value", type, Bytes(bytes)});
    }
    EXPECT_EQ(seen, expected);
}

const std::u16string Five(u"\x0005\x0000", 2);

INSTANTIATE_TEST_SUITE_P(
    Values, QueryHandsStoredValue,
    ::testing::Values(
        HandedCase{"terminated", REG_SZ, std::u16string(u"COM7\0", 5), 0, {{REG_SZ, std::u16string(u"COM7\0", 5)}}},
        HandedCase{"unterminated", REG_SZ, u"COM7", 0, {{REG_SZ, u"COM7"}}},
        HandedCase{"empty", REG_SZ, u"", 0, {{REG_SZ, u""}}},
        HandedCase{"dword", REG_DWORD, Five, 0, {{REG_DWORD, Five}}},
        HandedCase{"expanded",
                   REG_EXPAND_SZ,
                   std::u16string(u"%SystemRoot%\\inf\0", 17),
                   0,
                   {{REG_SZ, std::u16string(u"C:\\Windows\\inf\0", 15)}}},
        HandedCase{"not expanded",
                   REG_EXPAND_SZ,
                   std::u16string(u"%SystemRoot%\0", 13),
                   RTL_QUERY_REGISTRY_NOEXPAND,
                   {{REG_EXPAND_SZ, std::u16string(u"%SystemRoot%\0", 13)}}},
        HandedCase{"multi split",
                   REG_MULTI_SZ,
                   std::u16string(u"A\0BC\0\0", 6),
                   0,
                   {{REG_SZ, std::u16string(u"A\0", 2)}, {REG_SZ, std::u16string(u"BC\0", 3)}}},
        HandedCase{"multi whole",
                   REG_MULTI_SZ,
                   std::u16string(u"A\0BC\0\0", 6),
                   RTL_QUERY_REGISTRY_NOEXPAND,
                   {{REG_MULTI_SZ, std::u16string(u"A\0BC\0\0", 6)}}}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            ch = ch == ' ' ? '_' : ch;
        }
        return name;
    });

TEST_F(QueryTest, MissingRequiredValueIsNotFoundAndCallsNothing)
{
    MakeNode();
    std::vector<Seen> seen;
    EXPECT_EQ(QueryOne(u"PortName", RTL_QUERY_REGISTRY_REQUIRED, &seen), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(QueryOne(u"PortName", 0, &seen), STATUS_SUCCESS);  // optional, no default: skipped
    EXPECT_TRUE(seen.empty());
}

TEST_F(QueryTest, MissingValueWithDefaultHandsTheDefault)
{
    MakeNode();
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = RecordValue;
    table[0].Name = const_cast<PWSTR>(u"PortName");
    table[0].EntryContext = &seen;
    table[0].DefaultType = REG_SZ;
    table[0].DefaultData = const_cast<char16_t*>(u"COM3");
    table[0].DefaultLength = 0;  // a string's length is taken from its terminator
    EXPECT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, host::HardwareKeyPath(Instance).c_str(), table, nullptr, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<Seen>{{u"PortName", REG_SZ, Bytes(std::u16string(u"COM3\0", 5))}}));
}

NTSTATUS FailTooSmall(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID entryContext)
{
    ++*static_cast<int*>(entryContext);
    return STATUS_BUFFER_TOO_SMALL;
}

TEST_F(QueryTest, RoutineFailureStopsTheQueryAndIsReturned)
{
    MakeNode();
    host::PresetHardwareDword(Instance, u"First", 1);
    host::PresetHardwareDword(Instance, u"Second", 2);
    int failures = 0;
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0] = {FailTooSmall, 0, const_cast<PWSTR>(u"First"), &failures, REG_NONE, nullptr, 0};
    table[1] = {RecordValue, 0, const_cast<PWSTR>(u"Second"), &seen, REG_NONE, nullptr, 0};
    HANDLE key = OpenHardwareKey();
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
    ZwClose(key);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(seen.empty());
}

// A routine may write to the key it is reading (the registry lock is not held around it).
NTSTATUS WriteBack(PWSTR name, ULONG, PVOID, ULONG, PVOID context, PVOID)
{
    ULONG value = 7;
    UNICODE_STRING valueName = Counted(name);
    return ZwSetValueKey(static_cast<HANDLE>(context), &valueName, 0, REG_DWORD, &value, sizeof value);
}

TEST_F(QueryTest, RoutineMayWriteTheKeyItReads)
{
    MakeNode();
    host::PresetHardwareString(Instance, u"WaitOnClose", u"soon");
    HANDLE key = OpenHardwareKey();
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {WriteBack, RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"WaitOnClose"), nullptr, REG_NONE, nullptr,
                0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, key, nullptr),
              STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(host::ReadHardwareValue(Instance, u"WaitOnClose")->Dword(), 7u);
}

TEST_F(QueryTest, DirectStoresNumbersAndStringsWithTypeCheck)
{
    MakeNode();
    host::PresetHardwareDword(Instance, u"ReadBufferSize", 4096);
    host::PresetHardwareString(Instance, u"PortName", u"COM12");
    ULONG size = 0;
    WCHAR small[4];
    UNICODE_STRING tooSmall{0, sizeof small, small};
    UNICODE_STRING allocated{};
    const ULONG dwordCheck = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    const ULONG direct = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    std::u16string hardwareKey = host::HardwareKeyPath(Instance);
    PCWSTR path = hardwareKey.c_str();

    table[0] = {nullptr,
                direct | RTL_QUERY_REGISTRY_TYPECHECK,
                const_cast<PWSTR>(u"ReadBufferSize"),
                &size,
                dwordCheck,
                nullptr,
                0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(size, 4096u);

    table[0].Name = const_cast<PWSTR>(u"PortName");  // a REG_SZ where a REG_DWORD is expected
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(size, 4096u);

    table[0] = {nullptr, direct, const_cast<PWSTR>(u"PortName"), &tooSmall, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.Length, 0u);

    table[0].EntryContext = &allocated;  // no buffer: one is allocated
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Text(allocated), u"COM12");
    RtlFreeUnicodeString(&allocated);
}

TEST_F(QueryTest, SubkeyEntriesReadBelowThePathAndTopkeyReturns)
{
    std::u16string service = std::u16string(host::ServicesKey) + u"\\zorvport";
    host::WriteRegistryDword(service, u"Start", 3);
    host::WriteRegistryDword(service + u"\\Parameters", u"Start", 9);
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Parameters"), nullptr, REG_NONE, nullptr, 0};
    table[1] = {RecordValue, RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Start"), &seen, REG_NONE, nullptr, 0};
    table[2] = {RecordValue,
                RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_REQUIRED,
                const_cast<PWSTR>(u"Start"),
                &seen,
                REG_NONE,
                nullptr,
                0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"zorvport", table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<Seen>{{u"Start", REG_DWORD, DwordBytes(9)}, {u"Start", REG_DWORD, DwordBytes(3)}}));

    table[0].Name = const_cast<PWSTR>(u"Missing");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"zorvport", table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

struct RootCase {
    const char* what;
    ULONG relativeTo;
    std::u16string path;
    NTSTATUS status;
};

class QueryRoots : public QueryTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(QueryRoots, PathIsTakenRelativeToItsRoot)
{
    const RootCase& c = GetParam();
    host::WriteRegistryString(host::SerialCommKey, u"\\Device\\zorvport0", u"COM3");
    host::WriteRegistryDword(std::u16string(host::ServicesKey) + u"\\zorvport", u"\\Device\\zorvport0", 1);
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {RecordValue,
                RTL_QUERY_REGISTRY_REQUIRED,
                const_cast<PWSTR>(u"\\Device\\zorvport0"),
                &seen,
                REG_NONE,
                nullptr,
                0};
    EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path.c_str(), table, nullptr, nullptr), c.status);
    EXPECT_EQ(seen.size(), c.status == STATUS_SUCCESS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, QueryRoots,
    ::testing::Values(RootCase{"devicemap", RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", STATUS_SUCCESS},
                      RootCase{"absolute", RTL_REGISTRY_ABSOLUTE, host::SerialCommKey, STATUS_SUCCESS},
                      RootCase{"backslash_is_absolute", RTL_REGISTRY_SERVICES, host::SerialCommKey, STATUS_SUCCESS},
                      RootCase{"services", RTL_REGISTRY_SERVICES, u"zorvport", STATUS_SUCCESS},
                      RootCase{"missing_key", RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", STATUS_OBJECT_NAME_NOT_FOUND},
                      RootCase{"absolute_needs_backslash", RTL_REGISTRY_ABSOLUTE, u"Registry",
                               STATUS_OBJECT_NAME_INVALID}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
