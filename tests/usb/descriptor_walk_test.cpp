// Descriptor walking and the two parsing steps built on it, directly on
// byte sets: which descriptors count, and that nothing is read past a
// descriptor or past the bytes the device returned.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/usb/descriptor_set.h"
#include "usb/descriptor_walk.h"
#include "usb/usb_configuration.h"
#include "usb/usb_interface.h"

namespace {

struct UsableCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool usable;
};

// The table pins two rules at offset 0: bLength must be at least 2, and all bLength bytes must be
// present. {5, 4, 0, 0} claims five bytes of four and fails, while {4, 4, 0, 0} ends exactly at
// the buffer's end and passes.
TEST(DescriptorWalk, PositionIsUsableOnlyForAWholeDescriptorOfTwoBytesOrMore)
{
    const UsableCase cases[] = {
        {"empty", {}, false},
        {"one byte", {2}, false},
        {"bLength 0", {0, 4, 0, 0}, false},
        {"bLength 1", {1, 4, 0, 0}, false},
        {"bLength past the end", {5, 4, 0, 0}, false},
        {"exactly to the end", {4, 4, 0, 0}, true},
        {"two-byte descriptor", {2, 0x24}, true},
    };
    for (const auto& c : cases) {
        // For the empty case data() may be null and the length is 0, so the answer has to come
        // from the length alone.
        DescriptorWalk walk(c.bytes.data(), ULONG(c.bytes.size()));
        EXPECT_EQ(walk.IsUsable(0), c.usable) << c.name;
    }
}

TEST(DescriptorWalk, StopsAtTheFirstUnusablePosition)
{
    // An interface descriptor after a zero-length one is never reached.
    auto bytes = DescriptorSet(1).Raw({0, 0x24}).Interface(0, 0, 0).Build();
    DescriptorWalk walk(bytes.data(), ULONG(bytes.size()));
    // The zero length at offset 9 gives no step forward, so the walk has to end there; the whole
    // interface descriptor at offset 11 stays unfound.
    EXPECT_EQ(walk.FindInterface(0), kDescriptorNone);
}

TEST(DescriptorWalk, DescriptorsTooShortForTheirTypeAreNotTakenAsOne)
{
    // An 8-byte "interface" and a 6-byte "endpoint" are walked over; the
    // whole ones behind them are found.
    auto bytes = DescriptorSet(1)
                     .Raw({8, 4, 7, 0, 1, 0xFE, 3, 0})
                     .Interface(0, 0, 1)
                     .Raw({6, 5, 0x81, 2, 64, 0})
                     .BulkIn(2)
                     .Build();
    DescriptorWalk walk(bytes.data(), ULONG(bytes.size()));
    const ULONG interfaceAt = walk.FindInterface(0);
    // The 9-byte configuration header and the 8-byte short descriptor put the whole interface at 9
    // + 8 = 17.
    ASSERT_EQ(interfaceAt, 17u);
    EXPECT_EQ(walk.At(interfaceAt)[2], 0) << "interface number of the whole descriptor";
    const ULONG endpointAt = walk.FindEndpoint(interfaceAt);
    // The interface at 17 ends at 26, where the 6-byte short endpoint lies, so the whole endpoint
    // starts at 32.
    ASSERT_EQ(endpointAt, 32u);
    EXPECT_EQ(walk.At(endpointAt)[2], 0x82);
}

TEST(DescriptorWalk, ADescriptorCutByTheReturnedLengthIsNotRead)
{
    auto bytes = DescriptorSet(1).Interface(0, 0, 1).BulkIn(1).Build();
    // The device returned everything but the endpoint's last byte.
    DescriptorWalk walk(bytes.data(), ULONG(bytes.size() - 1));
    // The set is 9 + 9 + 7 = 25 bytes and the walk is given 24. The endpoint at 18 claims 7 bytes
    // with 6 left, so it must not be reported even though its address and type are present.
    EXPECT_EQ(walk.FindEndpoint(0), kDescriptorNone);
}

struct CollectCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Both the bNumInterfaces the set claims and the number of entries offered to the call; a set
    // with more or fewer interfaces of alternate setting 0 has to fail.
    ULONG count;
    NTSTATUS status;
    std::vector<uint8_t> interfaceNumbers;
};

TEST(CollectInterfaceDescriptors, OneEntryPerInterfaceOfAlternateSettingZero)
{
    const CollectCase cases[] = {
        {"alternate settings give one record",
         DescriptorSet(1).Interface(0, 0, 1).BulkIn(1).Interface(0, 1, 1).BulkIn(2).Interface(0, 2, 0).Build(),
         1,
         STATUS_SUCCESS,
         {0}},
        {"two interfaces in order",
         DescriptorSet(2).Interface(3, 0, 0).Interface(1, 0, 0).Build(),
         2,
         STATUS_SUCCESS,
         {3, 1}},
        {"bNumInterfaces larger than the interfaces",
         DescriptorSet(2).Interface(0, 0, 0).Interface(0, 1, 0).Build(),
         2,
         STATUS_BAD_DESCRIPTOR_FORMAT,
         {}},
        {"more interfaces than bNumInterfaces",
         DescriptorSet(1).Interface(0, 0, 0).Interface(1, 0, 0).Build(),
         1,
         STATUS_BAD_DESCRIPTOR_FORMAT,
         {}},
        {"a short interface descriptor is not one",
         DescriptorSet(1).Raw({8, 4, 0, 0, 0, 0xFE, 3, 0}).Build(),
         1,
         STATUS_BAD_DESCRIPTOR_FORMAT,
         {}},
        {"no interfaces", DescriptorSet(0).Build(), 0, STATUS_SUCCESS, {}},
    };
    for (const auto& c : cases) {
        DescriptorWalk walk(c.bytes.data(), ULONG(c.bytes.size()));
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(c.count + 1);
        std::memset(list.data(), 0, list.size() * sizeof(list[0]));
        EXPECT_EQ(CollectInterfaceDescriptors(walk, list.data(), c.count), c.status) << c.name;
        if (c.status == STATUS_SUCCESS) {
            for (size_t i = 0; i < c.interfaceNumbers.size(); i++) {
                ASSERT_NE(list[i].InterfaceDescriptor, nullptr) << c.name;
                EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, c.interfaceNumbers[i]) << c.name;
                EXPECT_EQ(list[i].InterfaceDescriptor->bAlternateSetting, 0) << c.name;
            }
        }
        EXPECT_EQ(list[c.count].InterfaceDescriptor, nullptr) << c.name << ": the terminator stays zero";
    }
}

// Interface information with room for four pipes, as the USBD library lays
// it out.
struct InterfaceInfo {
    USBD_INTERFACE_INFORMATION info;
    USBD_PIPE_INFORMATION more[3];

    // pipes may be at most 4: one entry inside info and three in more. Length covers the part
    // before Pipes plus the entries in use, not the whole struct.
    explicit InterfaceInfo(ULONG pipes)
    {
        // Clearing the raw bytes works because both members are plain C structs. It also means a
        // field that is never written reads as zero or null in the tests.
        std::memset(this, 0, sizeof(*this));
        info.NumberOfPipes = pipes;
        info.Length = USHORT(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
    }
    USBD_PIPE_INFORMATION& Pipe(ULONG i) { return *InterfacePipe(&info, i); }
};

TEST(FillPipesFromEndpoints, EachPipeFromTheNextEndpointDescriptor)
{
    auto bytes = DescriptorSet(2)
                     .Interface(0, 0, 3)
                     .Raw({5, 0x24, 1, 2, 3})  // class-specific, walked over
                     .Endpoint(0x81, 0x02, 0x1A40, 0)
                     .Endpoint(0x02, 0xFE, 512, 0)  // reserved attribute bits above the type
                     .Interface(1, 0, 0)            // the search goes on past the next interface
                     .Endpoint(0x83, 0x03, 8, 16)
                     .Build();
    DescriptorWalk walk(bytes.data(), ULONG(bytes.size()));
    InterfaceInfo info(3);
    ASSERT_TRUE(FillPipesFromEndpoints(&info.info, walk, 9));

    EXPECT_EQ(info.Pipe(0).EndpointAddress, 0x81);
    EXPECT_EQ(info.Pipe(0).MaximumPacketSize, 0x1A40) << "all sixteen bits";
    EXPECT_EQ(info.Pipe(0).PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(info.Pipe(1).EndpointAddress, 0x02);
    EXPECT_EQ(info.Pipe(1).PipeType, UsbdPipeTypeBulk) << "bmAttributes & 3";
    EXPECT_EQ(info.Pipe(2).EndpointAddress, 0x83);
    EXPECT_EQ(info.Pipe(2).PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(info.Pipe(2).Interval, 16);
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(info.Pipe(i).MaximumTransferSize, 4096u);
        EXPECT_EQ(info.Pipe(i).PipeHandle, nullptr);
    }
}

TEST(FillPipesFromEndpoints, FailsWhenTooFewEndpointsFollow)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        ULONG returned;  // 0: the whole set
    };
    const Case cases[] = {
        {"one endpoint for two pipes", DescriptorSet(1).Interface(0, 0, 2).BulkIn(1).Build(), 0},
        {"a short endpoint descriptor does not count",
         DescriptorSet(1).Interface(0, 0, 2).BulkIn(1).Raw({6, 5, 0x02, 2, 64, 0}).Build(), 0},
        {"the second endpoint lies past the returned bytes",
         DescriptorSet(1).Interface(0, 0, 2).BulkIn(1).BulkOut(2).Build(), 30},
    };
    for (const auto& c : cases) {
        // With 30 bytes returned, the second endpoint at 9 + 9 + 7 = 25 has 5 of its 7 bytes, so
        // one endpoint is left for two pipes.
        DescriptorWalk walk(c.bytes.data(), c.returned ? c.returned : ULONG(c.bytes.size()));
        InterfaceInfo info(2);
        EXPECT_FALSE(FillPipesFromEndpoints(&info.info, walk, 9)) << c.name;
    }
}

}  // namespace
