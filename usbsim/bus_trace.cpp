#include "usbsim/bus_trace.h"

#include "host/core/host.h"
#include "usbsim/bus_pcap.h"

#include <cstdio>

namespace usbsim {

namespace {

std::mutex gDefaultsMutex;  // a leaf
TraceDefaults gDefaults;

}  // namespace

void SetTraceDefaults(const TraceDefaults& defaults)
{
    std::lock_guard guard(gDefaultsMutex);
    gDefaults = defaults;
}

TraceDefaults GetTraceDefaults()
{
    std::lock_guard guard(gDefaultsMutex);
    return gDefaults;
}

UrbTrace::~UrbTrace()
{
    EndStream();
}

bool UrbTrace::KeepsData() const
{
    std::lock_guard guard(mMutex);
    // A stream needs the data even when the ring will not keep it.
    return mCapture == TraceCapture::Full || mStream != nullptr;
}

uint64_t UrbTrace::NextId()
{
    return mNextId.fetch_add(1, std::memory_order_relaxed);
}

void UrbTrace::Record(UrbEvent event)
{
    std::lock_guard guard(mMutex);
    if (event.time < mLastTime) {
        event.time = mLastTime;
    }
    mLastTime = event.time;
    if (mStream != nullptr) {
        mStreamBuffer.clear();
        AppendUsbmonRecord(mStreamBuffer, event, mStreamBus, host::StartSystemTime());
        if (!mStreamBuffer.empty()) {
            if (std::fwrite(mStreamBuffer.data(), 1, mStreamBuffer.size(), mStream) == mStreamBuffer.size()) {
                mStreamed++;
            } else {
                mStreamFailed = true;
            }
        }
    }
    mRecorded++;
    if (mCapture == TraceCapture::Ring) {
        event.data = {};
        if (mEvents.size() == kRingRecords) {
            mEvents[mRingStart] = std::move(event);
            mRingStart = (mRingStart + 1) % kRingRecords;
            return;
        }
    }
    mEvents.push_back(std::move(event));
}

std::vector<UrbEvent> UrbTrace::EventsLocked(const void* caller) const
{
    if (mRecorded > mEvents.size()) {
        host::Violation("URB trace incomplete", caller,
                        "the trace's ring kept the latest %zu of %llu events: choose a full capture "
                        "(SetTraceDefaults) or stream it (StreamPcap) to read them all",
                        mEvents.size(), static_cast<unsigned long long>(mRecorded));
    }
    std::vector<UrbEvent> events(mEvents.begin() + static_cast<std::ptrdiff_t>(mRingStart), mEvents.end());
    events.insert(events.end(), mEvents.begin(), mEvents.begin() + static_cast<std::ptrdiff_t>(mRingStart));
    return events;
}

std::vector<UrbEvent> UrbTrace::Events() const
{
    std::lock_guard guard(mMutex);
    return EventsLocked(__builtin_return_address(0));
}

std::vector<UrbEvent> UrbTrace::Completions(USHORT function) const
{
    std::lock_guard guard(mMutex);
    std::vector<UrbEvent> found;
    for (const UrbEvent& event : EventsLocked(__builtin_return_address(0))) {
        if (event.stage == UrbStage::Completed && event.function == function) {
            found.push_back(event);
        }
    }
    return found;
}

uint64_t UrbTrace::Recorded() const
{
    std::lock_guard guard(mMutex);
    return mRecorded;
}

void UrbTrace::Clear()
{
    std::lock_guard guard(mMutex);
    mEvents.clear();
    mRingStart = 0;
    mRecorded = 0;
}

bool UrbTrace::WritePcap(const std::string& path, uint16_t busNumber) const
{
    const std::vector<uint8_t> bytes = UsbmonCapture(Events(), busNumber, host::StartSystemTime());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first so that the file is closed even after a short write, and because flushing
    // can itself fail.
    return std::fclose(file) == 0 && written;
}

bool UrbTrace::StreamPcap(const std::string& path, uint16_t busNumber)
{
    EndStream();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::vector<uint8_t> header;
    AppendPcapFileHeader(header);
    std::lock_guard guard(mMutex);
    mStream = file;
    mStreamBus = busNumber;
    mStreamed = 0;
    mStreamFailed = std::fwrite(header.data(), 1, header.size(), file) != header.size();
    return true;
}

uint64_t UrbTrace::Streamed() const
{
    std::lock_guard guard(mMutex);
    return mStreamed;
}

bool UrbTrace::EndStream()
{
    std::lock_guard guard(mMutex);
    if (mStream == nullptr) {
        return false;
    }
    const bool closed = std::fclose(mStream) == 0;
    mStream = nullptr;
    return closed && !mStreamFailed;
}

}  // namespace usbsim
