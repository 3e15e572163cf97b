// How the URB trace keeps its records: a bounded ring of headers that
// refuses to give a partial trace, a full capture, and a pcap file streamed
// as the events happen.
#include "tests/usbsim/bus/bus_fixture.h"

#include "usbsim/bus_pcap.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace bustest {
namespace {

using usbsim::TraceCapture;
using usbsim::UrbEvent;
using usbsim::UrbStage;
using usbsim::UrbTrace;
using usbsim::WireType;

UrbEvent BulkEvent(uint64_t id, int64_t time, std::vector<uint8_t> data)
{
    UrbEvent event;
    event.stage = UrbStage::Completed;
    event.id = id;
    event.time = time;
    event.endpoint = kBulkIn;
    event.type = WireType::Bulk;
    event.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    event.length = ULONG(data.size());
    event.data = std::move(data);
    return event;
}

std::string TempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / ("zorv-" + std::to_string(getpid()) + "-" + name)).string();
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(TraceCapture, WhatEachCaptureKeeps)
{
    struct Case {
        TraceCapture capture;
        size_t records;
        bool keepsData;
        size_t kept;
    };
    const Case cases[] = {
        {TraceCapture::Ring, 10, false, 10},
        {TraceCapture::Ring, UrbTrace::kRingRecords + 5, false, UrbTrace::kRingRecords},
        {TraceCapture::Full, UrbTrace::kRingRecords + 5, true, UrbTrace::kRingRecords + 5},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.records);
        UrbTrace trace(test.capture);
        EXPECT_EQ(trace.KeepsData(), test.keepsData);
        for (size_t i = 0; i < test.records; i++) {
            trace.Record(BulkEvent(trace.NextId(), int64_t(i), {1, 2, 3}));
        }
        EXPECT_EQ(trace.Recorded(), test.records);
        if (test.kept < test.records) {
            EXPECT_DEATH(trace.Events(), "URB trace incomplete");
            EXPECT_DEATH(trace.Completions(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), "URB trace incomplete");
            trace.Clear();  // what comes after a clear is whole again
            trace.Record(BulkEvent(trace.NextId(), 0, {1}));
            EXPECT_EQ(trace.Events().size(), 1u);
            continue;
        }
        const std::vector<UrbEvent> events = trace.Events();
        ASSERT_EQ(events.size(), test.kept);
        EXPECT_EQ(events.back().length, 3u) << "the length stays";
        EXPECT_EQ(events.back().data.size(), test.keepsData ? 3u : 0u);
    }
}

// Records arrive from several threads; the stream, like the ring, keeps
// them in time order and with their data, whatever the capture.
TEST(TraceCapture, AStreamedCaptureHoldsEveryEventInTimeOrder)
{
    const std::string path = TempPath("stream.pcap");
    std::vector<UrbEvent> events;
    for (uint64_t i = 1; i <= UrbTrace::kRingRecords + 3; i++) {
        // Every third event was stamped before the one recorded ahead of it.
        events.push_back(BulkEvent(i, i % 3 == 0 ? int64_t(i - 2) * 10 : int64_t(i) * 10, {uint8_t(i), 7}));
    }
    {
        UrbTrace trace(TraceCapture::Ring);
        ASSERT_TRUE(trace.StreamPcap(path, 2));
        EXPECT_TRUE(trace.KeepsData());
        for (const UrbEvent& event : events) {
            trace.Record(event);
        }
        EXPECT_TRUE(trace.EndStream());
        EXPECT_FALSE(trace.KeepsData());
    }
    for (size_t i = 1; i < events.size(); i++) {
        events[i].time = std::max(events[i].time, events[i - 1].time);
    }
    const std::vector<uint8_t> written = FileBytes(path);
    std::filesystem::remove(path);
    EXPECT_EQ(written, usbsim::UsbmonCapture(events, 2, host::StartSystemTime()));
}

TEST(TraceCapture, AStreamThatCannotOpenSaysSo)
{
    UrbTrace trace(TraceCapture::Ring);
    EXPECT_FALSE(trace.StreamPcap("/nonexistent-dir/trace.pcap", 1));
    EXPECT_FALSE(trace.EndStream());
}

}  // namespace
}  // namespace bustest
