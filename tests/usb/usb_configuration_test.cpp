// Reading, parsing and selecting the configuration on the fake device, and
// the pipe lookups: what the device is asked, what the records hold.
#include "tests/usb/usb_fixture.h"

#include "host/core/core.h"

namespace {

// The helpers turn the configuration's records and the fake device's log into plain lists and
// counts, so the tests can compare them with expected values directly.
class ConfigurationTest : public UsbTest {
protected:
    UsbConfiguration& configuration() { return owner->configuration; }

    // Counts by walking the list, so an object without records gives 0.
    size_t Interfaces()
    {
        size_t n = 0;
        for (UsbInterface* record = configuration().FirstInterface(); record != nullptr;
             record = configuration().NextInterface(record)) {
            n++;
        }
        return n;
    }

    // The addresses come in the order of the pipe entries, which lets the tests check order as
    // well as content. The record must not be null.
    std::vector<UCHAR> PipeAddresses(UsbInterface* record)
    {
        std::vector<UCHAR> addresses;
        for (ULONG i = 0; i < record->interfaceInformation->NumberOfPipes; i++) {
            addresses.push_back(InterfacePipe(record->interfaceInformation, i)->EndpointAddress);
        }
        return addresses;
    }

    // The log covers the device's whole life, so a test interested in one call has to skip the
    // reads made before it.
    std::vector<ULONG> DescriptorReadLengths()
    {
        std::vector<ULONG> lengths;
        for (const UrbRecord& record : device->Records()) {
            if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
                lengths.push_back(record.length);
            }
        }
        return lengths;
    }
};

TEST_F(ConfigurationTest, TotalLengthIsBoundedBeforeAnythingIsAllocated)
{
    const struct {
        uint16_t total;
        NTSTATUS status;
        std::vector<ULONG> reads;
    } cases[] = {
        {4096, STATUS_SUCCESS, {9, 4096}},
        {4097, STATUS_INVALID_PARAMETER, {9}},
        {8, STATUS_INVALID_PARAMETER, {9}},
    };
    for (const auto& c : cases) {
        device->configuration = c.total < 9 ? DescriptorSet(1).TotalLength(c.total).Build()
                                            : DescriptorSet(1).Interface(0, 0, 1).BulkIn(2).PadTo(c.total).Build();
        const uint64_t allocationsBefore = host::CallCount("ExAllocatePoolWithTag");
        const size_t readsBefore = DescriptorReadLengths().size();
        EXPECT_EQ(configuration().PrepareSelectConfiguration(link), c.status) << c.total;
        const std::vector<ULONG> all = DescriptorReadLengths();
        EXPECT_EQ(std::vector<ULONG>(all.begin() + readsBefore, all.end()), c.reads) << c.total;
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(host::CallCount("ExAllocatePoolWithTag"), allocationsBefore) << c.total;
        }
        configuration().ReleaseConfiguration();
    }
}

TEST_F(ConfigurationTest, HeaderReadOfAnotherLengthIsRefused)
{
    device->script = [](const URB& urb) -> std::optional<UrbAnswer> {
        UrbAnswer answer;
        // Seven bytes arrive where nine were asked for. The header is incomplete, so its total
        // length may not be used.
        answer.data = {7, 2, 9, 0, 1, 1, 0};
        return answer;
    };
    EXPECT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_INVALID_BLOCK_LENGTH);
}

TEST_F(ConfigurationTest, ShortSecondReadIsParsedOnlyToWhatCame)
{
    // The device announces a second interface of alternate setting 0 after
    // the first, which would make the count wrong, but stops sending before it.
    const auto whole = DescriptorSet(1).Interface(0, 0, 2).BulkOut(1).BulkIn(2).Interface(1, 0, 0).Build();
    device->configuration = whole;
    // An interface descriptor is 9 bytes long, so this cuts off exactly the last one. The header
    // still announces the full length, and the parser must go by the bytes received.
    device->fullReadLength = ULONG(whole.size() - 9);
    ASSERT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_SUCCESS);
    ASSERT_EQ(Interfaces(), 1u);
    EXPECT_EQ(PipeAddresses(configuration().FirstInterface()), (std::vector<UCHAR>{0x01, 0x82}));

    // Cut inside the second endpoint: the interface lacks a pipe.
    device->fullReadLength = ULONG(whole.size() - 9 - 3);
    // The object still holds the result of the first preparation. The null below shows that the
    // failure also cleared that older state.
    EXPECT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(configuration().FirstInterface(), nullptr) << "a failed preparation leaves the object empty";
}

TEST_F(ConfigurationTest, AlternateSettingsGiveOneRecordWithTheEndpointsOfSettingZero)
{
    // The raw entries start with their own length, by which the parser can step over them. Setting
    // 1 has the same interface number as setting 0, so it adds no record, and its endpoints 0x84
    // and 0x05 must not show up.
    device->configuration = DescriptorSet(1)
                                .Interface(0, 0, 2)
                                .Raw({5, 0x24, 0, 0, 0})  // class-specific before the endpoints
                                .BulkIn(2)
                                .Raw({4, 0x25, 0, 0})  // class-specific between them
                                .BulkOut(1)
                                .Interface(0, 1, 2)
                                .BulkIn(4)
                                .BulkOut(5)
                                .Build();
    ASSERT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_SUCCESS);
    ASSERT_EQ(Interfaces(), 1u);
    UsbInterface* record = configuration().FirstInterface();
    EXPECT_EQ(record->interfaceDescriptor->bAlternateSetting, 0);
    EXPECT_EQ(PipeAddresses(record), (std::vector<UCHAR>{0x82, 0x01}));
}

TEST_F(ConfigurationTest, InterfaceCountBelowTheHeadersIsABadFormat)
{
    // The header announces two interfaces, but the set holds two settings of the same one. Only
    // setting 0 counts, so one is found where two were promised.
    device->configuration = DescriptorSet(2).Interface(0, 0, 1).BulkIn(2).Interface(0, 1, 0).Build();
    EXPECT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_BAD_DESCRIPTOR_FORMAT);
    EXPECT_EQ(configuration().FirstInterface(), nullptr);
}

TEST_F(ConfigurationTest, FindPipeSearchesEveryInterfaceInOrder)
{
    device->configuration = DescriptorSet(2)
                                .Interface(0, 0, 1, 0xFF, 0, 0)
                                .BulkIn(4)
                                .Interface(1, 0, 3)
                                .BulkOut(1)
                                .BulkIn(2)
                                .InterruptIn(3)
                                .Build();
    ASSERT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_SUCCESS);
    const struct {
        USBD_PIPE_TYPE type;
        bool in;
        int address;  // -1: none
    } cases[] = {
        {UsbdPipeTypeBulk, true, 0x84},  // the earlier interface's
        {UsbdPipeTypeBulk, false, 0x01},    {UsbdPipeTypeInterrupt, true, 0x83},
        {UsbdPipeTypeInterrupt, false, -1}, {UsbdPipeTypeIsochronous, true, -1},
    };
    for (const auto& c : cases) {
        PUSBD_PIPE_INFORMATION pipe = configuration().FindPipe(c.type, c.in);
        EXPECT_EQ(pipe == nullptr ? -1 : pipe->EndpointAddress, c.address) << c.type << " " << c.in;
    }
}

TEST_F(ConfigurationTest, SelectionCarriesTheOwnersTransferSizesAndBringsPipeHandles)
{
    ASSERT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_SUCCESS);
    // FindPipe returns a pointer into the prepared record, so writing through it changes what the
    // selection sends. The sizes must therefore be set after the preparation and before
    // SelectConfiguration.
    configuration().FindPipe(UsbdPipeTypeBulk, true)->MaximumTransferSize = 1024;
    configuration().FindPipe(UsbdPipeTypeBulk, false)->MaximumTransferSize = 2048;
    ASSERT_EQ(configuration().SelectConfiguration(link), STATUS_SUCCESS);
    EXPECT_TRUE(configuration().IsConfigured());

    const UrbRecord select = device->Records().back();
    ASSERT_EQ(select.function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_TRUE(select.withConfiguration);
    // The sizes follow the order of the endpoints in the descriptor: bulk OUT, bulk IN, interrupt
    // IN.
    EXPECT_EQ(select.maximumTransferSizes, (std::vector<ULONG>{2048, 1024, 4096})) << "interrupt pipe left at 4096";

    // The record is fetched again after the selection instead of being kept from before it.
    UsbInterface* record = configuration().FirstInterface();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->interfaceInformation->Class, 0xFE);
    EXPECT_EQ(record->interfaceInformation->SubClass, 3);
    for (ULONG i = 0; i < record->interfaceInformation->NumberOfPipes; i++) {
        PUSBD_PIPE_INFORMATION pipe = InterfacePipe(record->interfaceInformation, i);
        // The handles exist only once the device has accepted the selection. Each one must belong
        // to the endpoint of its own entry.
        EXPECT_EQ(pipe->PipeHandle, FakeUsbDevice::PipeHandleOf(pipe->EndpointAddress));
    }
}

TEST_F(ConfigurationTest, SelectionFailureKeepsThePreparedState)
{
    EXPECT_EQ(configuration().SelectConfiguration(link), STATUS_UNSUCCESSFUL) << "nothing prepared";
    ASSERT_EQ(configuration().PrepareSelectConfiguration(link), STATUS_SUCCESS);
    // Only the selection is made to fail; other requests get their normal answer.
    device->script = [](const URB& urb) -> std::optional<UrbAnswer> {
        if (urb.UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
            return Fails(USBD_STATUS_STALL_PID);
        }
        return std::nullopt;
    };
    EXPECT_EQ(configuration().SelectConfiguration(link), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(configuration().IsConfigured());
    device->script = nullptr;
    // No new preparation happens in between, so this succeeds only if the failed attempt left the
    // prepared records intact.
    EXPECT_EQ(configuration().SelectConfiguration(link), STATUS_SUCCESS);
}

TEST_F(ConfigurationTest, BindPipeTakesTheExactEndpointAddress)
{
    SelectConfiguration();
    UsbPipe pipe;
    // Bit 7 of an endpoint address gives the direction, so 0x02 and 0x82 are different endpoints.
    // A match on the number alone would bind an IN pipe for OUT use.
    EXPECT_EQ(BindPipe(&pipe, link, &configuration(), 0x02), STATUS_UNSUCCESSFUL) << "0x82 without the IN bit";
    EXPECT_FALSE(pipe.IsBound());
    ASSERT_EQ(BindPipe(&pipe, link, &configuration(), kBulkIn), STATUS_SUCCESS);
    // A bound pipe carries the device link and its own copy of the pipe information, which is what
    // later pipe requests need.
    EXPECT_EQ(pipe.lowerDeviceLink, link);
    EXPECT_EQ(pipe.pipeInformation.PipeHandle, FakeUsbDevice::PipeHandleOf(kBulkIn));
    EXPECT_EQ(pipe.pipeInformation.MaximumPacketSize, 512);
}

TEST_F(ConfigurationTest, UnconfigureTellsTheDeviceOnlyWhenConfiguredAndAsked)
{
    configuration().Unconfigure(link, true);
    EXPECT_EQ(device->Count(URB_FUNCTION_SELECT_CONFIGURATION), 0u) << "never configured: nothing";

    SelectConfiguration();
    configuration().Unconfigure(link, false);
    // The one request counted is the selection just made. Unconfigure(false) drops the records
    // without telling the device, for example when there is no point in talking to it any more.
    EXPECT_EQ(device->Count(URB_FUNCTION_SELECT_CONFIGURATION), 1u);
    EXPECT_FALSE(configuration().IsConfigured());
    EXPECT_EQ(configuration().FirstInterface(), nullptr);

    SelectConfiguration();
    configuration().Unconfigure(link, true);
    const UrbRecord last = device->Records().back();
    EXPECT_EQ(last.function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Selecting without a configuration descriptor is how Windows puts a USB device back into its
    // unconfigured state.
    EXPECT_FALSE(last.withConfiguration);
}

}  // namespace
