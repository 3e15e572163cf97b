#include "usbsim/bus_trace.h"

#include "host/host.h"
#include "usbsim/bus_pcap.h"

#include <cstdio>

namespace usbsim {

uint64_t UrbTrace::NextId()
{
    std::lock_guard guard(mMutex);
    return mNextId++;
}

void UrbTrace::Record(UrbEvent event)
{
    std::lock_guard guard(mMutex);
    mEvents.push_back(std::move(event));
}

std::vector<UrbEvent> UrbTrace::Events() const
{
    std::lock_guard guard(mMutex);
    return mEvents;
}

std::vector<UrbEvent> UrbTrace::Completions(USHORT function) const
{
    std::lock_guard guard(mMutex);
    std::vector<UrbEvent> found;
    for (const UrbEvent& event : mEvents) {
        if (event.stage == UrbStage::Completed && event.function == function) {
            found.push_back(event);
        }
    }
    return found;
}

void UrbTrace::Clear()
{
    std::lock_guard guard(mMutex);
    mEvents.clear();
}

bool UrbTrace::WritePcap(const std::string& path, uint16_t busNumber) const
{
    const std::vector<uint8_t> bytes = UsbmonCapture(Events(), busNumber, host::StartSystemTime());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace usbsim
