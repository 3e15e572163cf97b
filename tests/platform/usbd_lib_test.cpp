// The USBD library: the select-configuration request it builds for an
// interface list, and the descriptor searches, on well-formed and malformed
// descriptor sets.
#include "host/core/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// A configuration descriptor set assembled descriptor by descriptor; the
// configuration header's wTotalLength follows the bytes unless overridden.
class DescriptorSetBuilder {
public:
    DescriptorSetBuilder& Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls = 0xFE,
                                    UCHAR subClass = 3, UCHAR protocol = 1)
    {
        // Taken before the append and relative to bytes_, so it is the position at which this
        // descriptor is about to start. InterfaceOffset adds the 9 header bytes that Build puts in
        // front.
        offsets_.push_back(bytes_.size());
        Append({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, subClass, protocol, 0});
        return *this;
    }
    DescriptorSetBuilder& Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket)
    {
        // The packet size is stored low byte first, as USB descriptors require: 512 is 0x0200 and
        // becomes the bytes 0x00, 0x02.
        Append({7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, UCHAR(maxPacket), UCHAR(maxPacket >> 8), 0});
        return *this;
    }
    DescriptorSetBuilder& Raw(std::vector<UCHAR> bytes)
    {
        // No offset is recorded here, even when the bytes form an interface descriptor, so
        // InterfaceOffset counts just the descriptors added through Interface.
        Append(bytes);
        return *this;
    }
    DescriptorSetBuilder& TotalLength(USHORT length)
    {
        // Changes only what the header claims. Build still emits all the bytes, so a length that
        // is too short leaves real data lying behind the claimed end.
        totalLength_ = length;
        return *this;
    }

    // Copies the set into storage of its own so that reads past its end are
    // reads past an allocation (AddressSanitizer) as well as past wTotalLength.
    std::vector<UCHAR> Build(UCHAR interfaceCount)
    {
        // Bytes 2 and 3 are placeholders for wTotalLength, filled in below. interfaceCount is
        // written as given and not compared with the Interface calls, because alternate settings
        // add descriptors without adding interfaces.
        const UCHAR header[9] = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaceCount, 1, 0, 0x80, 50};
        std::vector<UCHAR> set(sizeof(header) + bytes_.size());
        std::copy(std::begin(header), std::end(header), set.begin());
        std::copy(bytes_.begin(), bytes_.end(), set.begin() + sizeof(header));
        // Zero means no override. Three interfaces without endpoints, for example, give 9 + 3 * 9
        // = 36.
        const size_t total = totalLength_ ? totalLength_ : set.size();
        set[2] = UCHAR(total);
        set[3] = UCHAR(total >> 8);
        return set;
    }

    // Offset of the n-th interface descriptor inside the built set.
    size_t InterfaceOffset(size_t n) const { return 9 + offsets_.at(n); }

private:
    void Append(const std::vector<UCHAR>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    std::vector<UCHAR> bytes_;
    // Positions inside bytes_, without the configuration header. After an interface with one
    // endpoint the next entry is 9 + 7 = 16, which is offset 25 in the built set.
    std::vector<size_t> offsets_;
    // Zero stands for "use the real size", so a header claiming a length of 0 cannot be produced
    // through TotalLength.
    USHORT totalLength_ = 0;
};

// The result points into the vector's own storage, so the set must stay alive and must not be
// resized while a request or a search result still refers to it.
PUSB_CONFIGURATION_DESCRIPTOR Config(std::vector<UCHAR>& set)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
}

// Does no bounds check. Tests use it both to build input lists and to form the address a search is
// expected to return, so results are compared by address and not by content.
PUSB_INTERFACE_DESCRIPTOR InterfaceAt(std::vector<UCHAR>& set, size_t offset)
{
    return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.data() + offset);
}

class UsbdCreateConfigurationRequest : public ::testing::Test {
protected:
    // A fault that is still armed when an assertion ends a test early would otherwise carry over
    // into the next test.
    void TearDown() override { host::ClearFaults(); }

    // A list of the given interface descriptors plus the null terminator.
    std::vector<USBD_INTERFACE_LIST_ENTRY> List(std::vector<UCHAR>& set, const std::vector<size_t>& offsets)
    {
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (size_t offset : offsets) {
            // The Interface member starts as null, which lets the refusal tests tell whether the
            // library has written to an entry.
            list.push_back({InterfaceAt(set, offset), nullptr});
        }
        list.push_back({nullptr, nullptr});
        return list;
    }
};

TEST_F(UsbdCreateConfigurationRequest, HoldsOneRecordPerInterfaceWithRoomForEveryPipe)
{
    DescriptorSetBuilder b;
    // The interfaces have 3, 0 and 1 pipes. The one without pipes sits in the middle, so a wrong
    // size for an empty record would shift the record that follows it.
    b.Interface(0, 0, 3)
        .Endpoint(0x01, 2, 512)
        .Endpoint(0x82, 2, 512)
        .Endpoint(0x83, 3, 8)
        .Interface(1, 0, 0, 0xFF, 0, 0)
        .Interface(2, 0, 1, 0xFF, 0, 0)
        .Endpoint(0x84, 2, 64);
    std::vector<UCHAR> set = b.Build(3);
    auto list = List(set, {b.InterfaceOffset(0), b.InterfaceOffset(1), b.InterfaceOffset(2)});

    PURB urb = USBD_CreateConfigurationRequestEx(Config(set), list.data());
    ASSERT_NE(urb, nullptr);

    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Three interfaces and 3 + 0 + 1 = 4 pipes.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 4));
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // The request holds the caller's own descriptor pointer and not a copy, so the set has to
    // outlive the request.
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Config(set));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    // The records lie back to back from the request's Interface field on,
    // each Length bytes long, and the list entries point at them in order.
    const struct {
        UCHAR number;
        ULONG pipes;
    } expected[] = {{0, 3}, {1, 0}, {2, 1}};
    // The first record is the Interface member embedded in the request itself, which is why the
    // walk starts at its address and not behind the structure.
    PUCHAR record = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("interface " + std::to_string(i));
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
        EXPECT_EQ(list[i].Interface, info);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(expected[i].pipes));
        EXPECT_EQ(info->InterfaceNumber, expected[i].number);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, expected[i].pipes);
        EXPECT_EQ(info->InterfaceHandle, nullptr);
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            EXPECT_EQ(pipes[p].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
            EXPECT_EQ(pipes[p].PipeFlags, 0u);
            EXPECT_EQ(pipes[p].PipeHandle, nullptr);
        }
        // Stepping by the record's own Length means that an error in one record also shows up as a
        // wrong address for the next list entry.
        record += info->Length;
    }
    // After the last record the cursor has to land exactly on the end given in the header, with
    // neither a gap nor an overrun.
    EXPECT_EQ(record, reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length);
    EXPECT_EQ(list[3].Interface, nullptr);

    // The request is the caller's: one block under the library's tag, freed
    // without naming that tag.
    const ULONG libraryTag = host::PoolTag("USBD");
    EXPECT_EQ(host::PoolUsageOf(libraryTag).blocks, 1u);
    // The block is exactly as large as the header says, so nothing is allocated beyond the last
    // record.
    EXPECT_EQ(host::PoolUsageOf(libraryTag).bytes, urb->UrbHeader.Length);
    ExFreePoolWithTag(urb, 0);
    EXPECT_EQ(host::PoolUsageOf(libraryTag).blocks, 0u);
}

TEST_F(UsbdCreateConfigurationRequest, CopiesTheAlternateSettingOfTheListedDescriptor)
{
    DescriptorSetBuilder b;
    b.Interface(0, 0, 1).Endpoint(0x81, 2, 64).Interface(0, 1, 2).Endpoint(0x81, 2, 512).Endpoint(0x02, 2, 512);
    std::vector<UCHAR> set = b.Build(1);
    // Only the second descriptor is listed: interface 0 with alternate setting 1, at offset 9 + 9
    // + 7 = 25. Looking the interface up by number instead of using the listed pointer would give
    // alternate setting 0 with one pipe.
    auto list = List(set, {b.InterfaceOffset(1)});

    PURB urb = USBD_CreateConfigurationRequestEx(Config(set), list.data());
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    ExFreePool(urb);
}

TEST_F(UsbdCreateConfigurationRequest, RefusesAnInterfaceDescriptorOutsideTheSet)
{
    DescriptorSetBuilder b;
    b.Interface(0, 0, 2).Endpoint(0x81, 2, 64).Endpoint(0x02, 2, 64).Interface(1, 0, 1).Endpoint(0x83, 3, 8);
    std::vector<UCHAR> set = b.Build(2);
    // The second interface starts at 9 + 9 + 7 + 7 = 32, so the cases below claim total lengths of
    // 32, 37 and 8, while the set really has 48 bytes.
    const size_t second = b.InterfaceOffset(1);

    struct {
        const char* name;
        USHORT totalLength;
    } cases[] = {
        {"second interface past wTotalLength", USHORT(second)},
        {"second interface straddles wTotalLength", USHORT(second + 5)},
        {"configuration header cut short", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the header field is patched and the vector keeps its size. The refusal must
        // therefore come from comparing against wTotalLength, since the memory behind it is still
        // readable.
        set[2] = UCHAR(c.totalLength);
        set[3] = UCHAR(c.totalLength >> 8);
        auto list = List(set, {b.InterfaceOffset(0), second});
        // The counter is read anew in each round and compared for equality afterwards, which shows
        // that the list is checked before any memory is requested.
        const uint64_t allocations = host::CallCount("ExAllocatePoolWithTag");
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(set), list.data()), nullptr);
        EXPECT_EQ(host::CallCount("ExAllocatePoolWithTag"), allocations);
        // In the first two cases this entry is valid by itself, yet it stays null: a refused list
        // is not filled in part way.
        EXPECT_EQ(list[0].Interface, nullptr);
    }
}

TEST_F(UsbdCreateConfigurationRequest, RefusesARequestLargerThanItsHeaderCanDescribe)
{
    // Eleven interfaces of 255 pipes need 11 * 6144 + 40 bytes, past 65535.
    DescriptorSetBuilder b;
    for (UCHAR i = 0; i < 11; i++) {
        // No endpoint descriptors follow. The pipe count comes from the interface descriptor's
        // endpoint field, so 255 can be claimed without supplying them.
        b.Interface(i, 0, 255);
    }
    std::vector<UCHAR> set = b.Build(11);
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 11; i++) {
        offsets.push_back(b.InterfaceOffset(i));
    }
    auto list = List(set, offsets);
    // The size would be 67624. Cut to the header's 16-bit Length it would read 2088, far less than
    // the records need, so the request has to be refused.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(set), list.data()), nullptr);

    // Ten of them still fit.
    offsets.pop_back();
    // The set still announces eleven interfaces. The list alone decides how many records are
    // built, and ten need 10 * 6144 + 40 = 61480 bytes, below the limit.
    auto fitting = List(set, offsets);
    PURB urb = USBD_CreateConfigurationRequestEx(Config(set), fitting.data());
    ASSERT_NE(urb, nullptr);
    // Ten interfaces of 255 pipes each make 2550 pipes.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(10, 2550));
    ExFreePool(urb);
}

TEST_F(UsbdCreateConfigurationRequest, GivesNullWhenTheLibraryOrThePoolFails)
{
    DescriptorSetBuilder b;
    b.Interface(0, 0, 1).Endpoint(0x81, 2, 64);
    std::vector<UCHAR> set = b.Build(1);

    // The first name makes the library call itself fail, the second lets it run and fails the
    // allocation inside it. The caller sees the same outcome for both.
    const char* services[] = {"USBD_CreateConfigurationRequestEx", "ExAllocatePoolWithTag"};
    for (const char* service : services) {
        SCOPED_TRACE(service);
        host::AddFault({.service = service, .nth = 1});
        auto list = List(set, {b.InterfaceOffset(0)});
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(set), list.data()), nullptr);
        EXPECT_EQ(list[0].Interface, nullptr);
        // Cleared in each round so that the first service's fault is not still armed while the
        // second one is tested.
        host::ClearFaults();
    }
}

// ---------------------------------------------------------------- descriptor searches

struct ParseCase {
    const char* name;
    // A value of -1 matches anything. The fields are LONG so that -1 stays distinct from every
    // descriptor byte, including 0, which is a value to be matched, as in the ByProtocol case.
    LONG number, alternate, cls, subClass, protocol;
    int expectedInterface;  // index into the set's interfaces, -1 for none
};

// GoogleTest finds this function through the argument's namespace and uses it to print the
// parameter by name in its output.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class UsbdParseConfigurationDescriptor : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UsbdParseConfigurationDescriptor, FindsTheFirstInterfaceMatchingEveryGivenField)
{
    const ParseCase& c = GetParam();
    DescriptorSetBuilder b;
    b.Interface(0, 0, 1, 0x02, 0x02, 0x01)
        .Endpoint(0x81, 3, 8)
        .Raw({5, 0x24, 0x00, 0x10, 0x01})  // class-specific descriptor between interfaces
        .Interface(1, 0, 2, 0xFE, 0x03, 0x01)
        .Endpoint(0x82, 2, 64)
        .Endpoint(0x03, 2, 64)
        .Interface(1, 1, 0, 0xFE, 0x03, 0x00);
    std::vector<UCHAR> set = b.Build(2);

    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), c.number,
                                                                          c.alternate, c.cls, c.subClass, c.protocol);
    if (c.expectedInterface < 0) {
        EXPECT_EQ(found, nullptr);
    } else {
        EXPECT_EQ(found, InterfaceAt(set, b.InterfaceOffset(c.expectedInterface)));
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, UsbdParseConfigurationDescriptor,
                         ::testing::Values(ParseCase{"AnyInterface", -1, -1, -1, -1, -1, 0},
                                           ParseCase{"ByNumber", 1, -1, -1, -1, -1, 1},
                                           ParseCase{"ByAlternateSetting", -1, 1, -1, -1, -1, 2},
                                           ParseCase{"ByClassAndSubClass", -1, -1, 0xFE, 0x03, -1, 1},
                                           ParseCase{"ByProtocol", -1, -1, 0xFE, -1, 0x00, 2},
                                           ParseCase{"EveryField", 1, 1, 0xFE, 0x03, 0x00, 2},
                                           ParseCase{"NoMatch", 2, -1, -1, -1, -1, -1},
                                           ParseCase{"ClassNotPresent", -1, -1, 0x08, -1, -1, -1}),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(UsbdParseConfigurationDescriptorFrom, StartPositionSkipsEarlierInterfaces)
{
    DescriptorSetBuilder b;
    b.Interface(0, 0, 0).Interface(1, 0, 0).Interface(2, 0, 0);
    std::vector<UCHAR> set = b.Build(3);
    // With no endpoints in between, this is offset 9 + 9 = 18, exactly where the second interface
    // begins.
    PUCHAR afterFirst = set.data() + b.InterfaceOffset(0) + sizeof(USB_INTERFACE_DESCRIPTOR);

    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), afterFirst, -1, -1, -1, -1, -1),
              InterfaceAt(set, b.InterfaceOffset(1)));
    // The start position is inclusive: a descriptor that begins right there is itself a candidate.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), set.data() + b.InterfaceOffset(2), -1, -1, -1, -1, -1),
              InterfaceAt(set, b.InterfaceOffset(2)));
    // One past the last byte is accepted as a start position, but there is nothing left to search.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), set.data() + set.size(), -1, -1, -1, -1, -1), nullptr);
    // A start position in a different allocation does not belong to the set, and the search
    // answers null for it.
    std::vector<UCHAR> elsewhere(16, 0);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), elsewhere.data(), -1, -1, -1, -1, -1), nullptr);
}

// Where the broken part is followed by an interface descriptor, a walk that
// ignored the fault would find it.
TEST(UsbdParseConfigurationDescriptorMalformed, WalkStopsAtTheFirstUnusableDescriptor)
{
    struct {
        const char* name;
        std::vector<UCHAR> body;
        // The value 9 + 5 covers the configuration header and five of the interface descriptor's
        // nine bytes. The other four are present in memory but lie outside the claimed set.
        USHORT totalLength;  // 0: all of it
    } cases[] = {
        {"bLength 0", {0, 0x24, 9, 4, 0, 0, 0, 0xFE, 3, 1, 0}, 0},
        {"bLength 1", {1, 0x24, 9, 4, 0, 0, 0, 0xFE, 3, 1, 0}, 0},
        {"bLength past wTotalLength", {200, 0x24, 9, 4, 0, 0, 0, 0xFE, 3, 1, 0}, 0},
        {"interface beyond wTotalLength", {9, 4, 0, 0, 0, 0xFE, 3, 1, 0}, 9 + 5},
        {"lone byte at the end", {9}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorSetBuilder b;
        b.Raw(c.body);
        if (c.totalLength) {
            b.TotalLength(c.totalLength);
        }
        std::vector<UCHAR> set = b.Build(1);
        // All criteria are wildcards, so any interface descriptor the walk reached would be
        // returned. Null therefore shows that it stopped before one.
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), -1, -1, -1, -1, -1), nullptr);
    }
}

TEST(UsbdParseConfigurationDescriptorMalformed, ShortInterfaceDescriptorIsPassedOver)
{
    DescriptorSetBuilder b;
    // A length of 5 is enough to step over the descriptor but too short for an interface
    // descriptor. Raw records no offset, so InterfaceOffset(0) below means the full descriptor, at
    // 9 + 5 = 14.
    b.Raw({5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0}).Interface(3, 0, 0);
    std::vector<UCHAR> set = b.Build(1);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), -1, -1, -1, -1, -1),
              InterfaceAt(set, b.InterfaceOffset(0)));
}

TEST(UsbdParseDescriptors, FindsByTypeWithinTheGivenLength)
{
    DescriptorSetBuilder b;
    b.Interface(0, 0, 2).Raw({4, 0x21, 1, 2}).Endpoint(0x81, 2, 64).Endpoint(0x02, 2, 64);
    std::vector<UCHAR> set = b.Build(1);
    // The header, the interface and the 4-byte descriptor come first: 9 + 9 + 4 = 22.
    const size_t firstEndpoint = b.InterfaceOffset(0) + 9 + 4;

    // The length counts from the start of the set and not from the start position, so a later
    // start does not move the end of the search.
    auto find = [&](ULONG length, size_t from, LONG type) {
        return reinterpret_cast<PUCHAR>(USBD_ParseDescriptors(set.data(), length, set.data() + from, type));
    };
    const ULONG all = static_cast<ULONG>(set.size());
    EXPECT_EQ(find(all, 0, USB_ENDPOINT_DESCRIPTOR_TYPE), set.data() + firstEndpoint);
    // Each endpoint descriptor is 7 bytes long, so this starts on the second one, at offset 29,
    // and has to return it and not the first.
    EXPECT_EQ(find(all, firstEndpoint + 7, USB_ENDPOINT_DESCRIPTOR_TYPE), set.data() + firstEndpoint + 7);
    EXPECT_EQ(find(all, 0, 0x21), set.data() + b.InterfaceOffset(0) + 9);
    // The descriptor at the start position takes part in the search, here the configuration header
    // itself.
    EXPECT_EQ(find(all, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE), set.data());
    EXPECT_EQ(find(all, 0, USB_STRING_DESCRIPTOR_TYPE), nullptr);
    // A descriptor that does not end inside the length is not returned.
    EXPECT_EQ(find(ULONG(firstEndpoint + 6), 0, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
}

}  // namespace
