// The registry query routine on its own: what it stores and what it reports
// for each kind of value the registry may hand it.
#include "frame/registry_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the registry query routine directly, one call per table row, without opening a key. Each
// row supplies a value type, raw data and a capacity; the request passed as the last argument says
// which type is expected and where to store the value, and carries the outcome back. Rows that
// must fail start from a destination with known contents, so a refused value that was partly
// copied would show.
struct StringCase {
    const char* what;
    ULONG valueType;
    std::u16string data;  // stored bytes: exactly these characters
    ULONG oddTail;        // extra byte after the characters (an odd length)
    ULONG capacityBytes;
    NTSTATUS result;
    ULONG size;
    std::u16string stored;  // buffer contents afterwards, up to the first zero
};

TEST(QueryValueRoutine, Strings)
{
    const std::u16string z(1, u'\0');
    const StringCase cases[] = {
        {"terminated, fits", REG_SZ, u"COM7" + z, 0, 80, STATUS_SUCCESS, 10, u"COM7"},
        {"expandable string accepted", REG_EXPAND_SZ, u"COM7" + z, 0, 80, STATUS_SUCCESS, 10, u"COM7"},
        {"terminated, exactly fits", REG_SZ, u"COM7" + z, 0, 10, STATUS_SUCCESS, 10, u"COM7"},
        {"terminated, one short", REG_SZ, u"COM7" + z, 0, 8, STATUS_BUFFER_TOO_SMALL, 10, u"old"},
        {"unterminated gets a terminator", REG_SZ, u"COM7", 0, 80, STATUS_SUCCESS, 10, u"COM7"},
        {"unterminated, no room for the terminator", REG_SZ, u"COM7", 0, 8, STATUS_BUFFER_TOO_SMALL, 10, u"old"},
        {"empty value", REG_SZ, u"", 0, 80, STATUS_SUCCESS, 2, u""},
        {"odd length rounds down", REG_SZ, u"AB", 1, 80, STATUS_SUCCESS, 6, u"AB"},
        {"no room at all", REG_SZ, u"COM7" + z, 0, 1, STATUS_BUFFER_TOO_SMALL, 10, u"old"},
        {"number where a string is expected", REG_DWORD, u"\x0001\x0000", 0, 80, STATUS_OBJECT_TYPE_MISMATCH, 80,
         u"old"},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<WCHAR> buffer(64, u'\0');
        std::copy_n(u"old", 3, buffer.begin());
        // The filler makes the odd tail byte nonzero. "AB" plus the tail is 5 bytes, rounded down
        // to 4; with the terminator that gives the expected size of 6.
        std::vector<UCHAR> data(c.data.size() * 2 + c.oddTail, 0x41);
        std::copy_n(reinterpret_cast<const UCHAR*>(c.data.data()), c.data.size() * 2, data.begin());
        RegistryValueRequest request = {REG_SZ, buffer.data(), c.capacityBytes, STATUS_UNSUCCESSFUL};
        // The call succeeds even for a refused value; the verdict is in request.result, which
        // starts as a failure so that success has to be written by the routine.
        EXPECT_EQ(STATUS_SUCCESS, QueryValueRoutine(const_cast<PWSTR>(WIDE("PortName")), c.valueType, data.data(),
                                                    static_cast<ULONG>(data.size()), nullptr, &request));
        EXPECT_EQ(c.result, request.result);
        // size goes in as the capacity and comes out as the bytes needed, terminator included:
        // COM7 gives (4 + 1) * 2 = 10, also when the buffer is too small. A type mismatch leaves
        // it at 80.
        EXPECT_EQ(c.size, request.size);
        EXPECT_EQ(c.stored, std::u16string(buffer.data()));
    }
}

TEST(QueryValueRoutine, Numbers)
{
    struct NumberCase {
        const char* what;
        ULONG valueType;
        ULONG length;
        ULONG capacityBytes;
        NTSTATUS result;
        ULONG stored;
    };
    const NumberCase cases[] = {
        {"a number", REG_DWORD, 4, 4, STATUS_SUCCESS, 0x12345678},
        {"a string of the same name", REG_SZ, 4, 4, STATUS_OBJECT_TYPE_MISMATCH, 0xCCCCCCCC},
        {"binary data", REG_BINARY, 4, 4, STATUS_OBJECT_TYPE_MISMATCH, 0xCCCCCCCC},
        {"too short", REG_DWORD, 2, 4, STATUS_UNSUCCESSFUL, 0xCCCCCCCC},
        {"destination too small", REG_DWORD, 4, 2, STATUS_BUFFER_TOO_SMALL, 0xCCCCCCCC},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG data = 0x12345678;
        // A pattern that differs from the data in every byte, so even a two-byte store into the
        // destination that is too small would be noticed.
        ULONG destination = 0xCCCCCCCC;
        RegistryValueRequest request = {REG_DWORD, &destination, c.capacityBytes, STATUS_UNSUCCESSFUL};
        EXPECT_EQ(STATUS_SUCCESS, QueryValueRoutine(const_cast<PWSTR>(WIDE("WaitOnClose")), c.valueType, &data,
                                                    c.length, nullptr, &request));
        EXPECT_EQ(c.result, request.result);
        EXPECT_EQ(c.stored, destination);
    }
}

}  // namespace
