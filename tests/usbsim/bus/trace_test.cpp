// The bus's URB trace and its usbmon pcap form.
#include "tests/usbsim/bus/bus_fixture.h"

#include "usbsim/bus_pcap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace bustest {
namespace {

using usbsim::UrbEvent;
using usbsim::UrbStage;
using usbsim::WireType;

using TraceTest = ConfiguredBusTest;

std::vector<UrbEvent> Of(const std::vector<UrbEvent>& events, uint64_t id)
{
    std::vector<UrbEvent> found;
    for (const UrbEvent& event : events) {
        if (event.id == id) {
            found.push_back(event);
        }
    }
    return found;
}

TEST_F(TraceTest, EveryUrbIsRecordedWhenSubmittedAndWhenCompleted)
{
    bus->Trace().Clear();
    Send("*IDN?\n");
    const std::vector<uint8_t> answer = Read(kReadSize);
    const std::vector<UrbEvent> events = bus->Trace().Events();
    ASSERT_EQ(events.size(), 6u);  // command, answer request, answer

    const std::vector<UrbEvent> out = Of(events, events[0].id);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].stage, UrbStage::Submitted);
    EXPECT_EQ(out[0].function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(out[0].endpoint, kBulkOut);
    EXPECT_EQ(out[0].type, WireType::Bulk);
    EXPECT_EQ(out[0].data, DevDepMsgOut(1, "*IDN?\n"));
    EXPECT_EQ(out[0].length, out[0].data.size());
    EXPECT_EQ(out[1].stage, UrbStage::Completed);
    EXPECT_EQ(out[1].irpStatus, STATUS_SUCCESS);
    EXPECT_EQ(out[1].urbStatus, USBD_STATUS_SUCCESS);
    EXPECT_TRUE(out[1].data.empty());

    const std::vector<UrbEvent> in = Of(events, events[4].id);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].endpoint, kBulkIn);
    EXPECT_EQ(in[0].flags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    EXPECT_EQ(in[0].length, kReadSize);
    EXPECT_TRUE(in[0].data.empty());
    EXPECT_EQ(in[1].length, answer.size());
    EXPECT_EQ(in[1].data, answer);
}

TEST_F(TraceTest, AFailedRequestIsRecordedWithItsStatuses)
{
    bus->Trace().Clear();
    URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(7)));
    SubmitAndWait(pdo, &abort);
    const auto completions = bus->Trace().Completions(URB_FUNCTION_ABORT_PIPE);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].irpStatus, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(completions[0].urbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(completions[0].type, WireType::None);
}

// ---------------------------------------------------------------- the capture format

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(UsbmonCapture, HeadersCarryTheEventsFields)
{
    UrbEvent submitted;
    submitted.id = 9;
    submitted.time = 15 * 10000000LL + 250 * 10;  // 15 s and 250 us after host start
    submitted.deviceAddress = 3;
    submitted.function = URB_FUNCTION_CLASS_INTERFACE;
    submitted.endpoint = 0x80;
    submitted.type = WireType::Control;
    submitted.flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    submitted.length = 24;
    submitted.setup = usbsim::SetupPacket{0xA1, 7, 0, 0, 24};
    UrbEvent completed = submitted;
    completed.stage = UrbStage::Completed;
    completed.setup.reset();
    completed.data = {1, 0, 0, 1};
    completed.length = 4;
    completed.irpStatus = STATUS_SUCCESS;
    completed.urbStatus = USBD_STATUS_SUCCESS;
    UrbEvent abort;
    abort.function = URB_FUNCTION_ABORT_PIPE;  // nothing on the wire: not in the capture

    const int64_t unixEpoch = 116444736000000000LL;
    const auto bytes = usbsim::UsbmonCapture({submitted, abort, completed}, 2, unixEpoch + 100 * 10000000LL);
    ASSERT_EQ(bytes.size(), 24u + (16 + 64) + (16 + 64 + 4));
    EXPECT_EQ(At<uint32_t>(bytes, 0), usbsim::kPcapMagic);
    EXPECT_EQ(At<uint32_t>(bytes, 20), usbsim::kLinkTypeUsbLinuxMmapped);

    const size_t first = 24;
    EXPECT_EQ(At<uint32_t>(bytes, first), 115u);  // seconds since 1970
    EXPECT_EQ(At<uint32_t>(bytes, first + 4), 250u);
    EXPECT_EQ(At<uint32_t>(bytes, first + 8), 64u);
    const auto s = At<usbsim::UsbmonHeader>(bytes, first + 16);
    EXPECT_EQ(s.id, 9u);
    EXPECT_EQ(s.type, 'S');
    EXPECT_EQ(s.xferType, 2);
    EXPECT_EQ(s.epnum, 0x80);
    EXPECT_EQ(s.devnum, 3);
    EXPECT_EQ(s.busnum, 2);
    EXPECT_EQ(s.flagSetup, 0);
    EXPECT_EQ(s.status, -115);  // -EINPROGRESS
    EXPECT_EQ(s.length, 24u);
    EXPECT_EQ(s.lenCap, 0u);
    EXPECT_EQ(s.setup[0], 0xA1);
    EXPECT_EQ(s.setup[6], 24);

    const size_t second = first + 16 + 64;
    EXPECT_EQ(At<uint32_t>(bytes, second + 8), 68u);
    const auto c = At<usbsim::UsbmonHeader>(bytes, second + 16);
    EXPECT_EQ(c.type, 'C');
    EXPECT_EQ(c.flagSetup, '-');
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.length, 4u);
    EXPECT_EQ(c.lenCap, 4u);
    EXPECT_EQ(bytes[second + 16 + 64 + 3], 1);
}

TEST(UsbmonCapture, StatusesAsUsbmonReportsThem)
{
    struct Case {
        NTSTATUS irp;
        USBD_STATUS urb;
        int32_t status;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
        {STATUS_CANCELLED, USBD_STATUS_CANCELED, -2},
        {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, -32},
        {STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED, -32},
        {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, -108},
        {STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED, -75},
        {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, -22},
        {STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, -71},
        {STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS, -71},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usbsim::UsbmonStatus(c.irp, c.urb), c.status) << std::hex << c.urb;
    }
}

// ---------------------------------------------------------------- a reader of captures

std::string RunTshark(const std::string& arguments)
{
    std::string output;
    if (FILE* pipe = popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    return output;
}

bool HaveTshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

TEST_F(TraceTest, AWrittenCaptureOpensInTsharkWithItsEndpointsAndLengths)
{
    if (!HaveTshark()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    bus->Trace().Clear();
    Send("*IDN?\n");
    const std::vector<uint8_t> answer = Read(kReadSize);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zorv-bus-" + std::to_string(getpid()) + ".pcap")).string();
    ASSERT_TRUE(bus->WritePcap(path));

    // One line per record: urb type, endpoint, transfer type, urb length, data length.
    const std::string lines = RunTshark("-r " + path +
                                        " -T fields -E separator=, -e usb.urb_type -e usb.endpoint_address"
                                        " -e usb.transfer_type -e usb.urb_len -e usb.data_len");
    if (std::getenv("ZORV_KEEP_PCAP") == nullptr) {
        std::filesystem::remove(path);
    }
    const std::vector<uint8_t> command = DevDepMsgOut(1, "*IDN?\n");
    std::ostringstream expected;
    expected << "'S',0x01,0x03," << command.size() << "," << command.size() << "\n"
             << "'C',0x01,0x03," << command.size() << ",0\n"
             << "'S',0x01,0x03,12,12\n"
             << "'C',0x01,0x03,12,0\n"
             << "'S',0x82,0x03," << kReadSize << ",0\n"
             << "'C',0x82,0x03," << answer.size() << "," << answer.size() << "\n";
    EXPECT_EQ(lines, expected.str());
}

}  // namespace
}  // namespace bustest
