#include "tools/real_instruments.h"

#include "host/core/host.h"
#include "usbsim/com_client.h"

#include <chrono>
#include <thread>

namespace tools {

namespace {

// How long the bus may take to find, open and start an instrument that
// libusb has listed: enumeration and the driver's start take milliseconds.
constexpr unsigned kArrivalWaitMs = 10000;
// A composite instrument's function (and so its COM name) appears after its
// parent has started; looked for this often until the arrival wait is over.
constexpr auto kNamePoll = std::chrono::milliseconds(10);

const char* ArrivalText(host::Arrival arrival)
{
    switch (arrival) {
    case host::Arrival::Started: return "started";
    case host::Arrival::NoDriver: return "no driver serves it";
    case host::Arrival::AddFailed: return "AddDevice failed";
    case host::Arrival::StartFailed: return "its start failed";
    }
    return "?";
}

}  // namespace

bool RealInstruments::Start(const usbreal::DeviceFilter& filter, std::FILE* log, std::string* error)
{
    usbreal::RealBusOptions options;
    options.filter = filter;
    mBus = std::make_unique<usbreal::RealUsbBus>(options);
    if (mBus->InitStatus() != LIBUSB_SUCCESS) {
        *error = std::string("libusb cannot start: ") + libusb_error_name(mBus->InitStatus());
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalWaitMs);
    mBus->WaitForDevices(1, kArrivalWaitMs);
    const std::vector<usbreal::RealDevice> devices = mBus->Devices();
    if (devices.empty()) {
        const std::vector<usbreal::InstrumentInfo> refused = mBus->Refused();
        *error = !refused.empty() ? refused.front().openError
                                  : "the instrument did not arrive within " + std::to_string(kArrivalWaitMs) + " ms";
        return false;
    }
    bool ok = true;
    for (const usbreal::RealDevice& device : devices) {
        const bool started = device.arrival == host::Arrival::Started;
        std::fprintf(log, "plugged %s (%s): %s\n", host::Utf8(device.instancePath).c_str(),
                     device.info.location.NodePath().c_str(), ArrivalText(device.arrival));
        if (!started && ok) {
            const std::string why = device.port->SelectionError();
            *error = device.info.location.NodePath() + ": " + ArrivalText(device.arrival) +
                     (why.empty() ? "" : " (" + why + ")");
            ok = false;
        }
    }
    mInstancePath = devices.front().instancePath;
    while (ok && usbsim::SerialCommNames().empty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = "the instrument started but named no COM port";
            return false;
        }
        std::this_thread::sleep_for(kNamePoll);
    }
    return ok;
}

bool RealInstruments::Present() const
{
    return mBus != nullptr && !mBus->Devices().empty();
}

void RealInstruments::Stop()
{
    mBus.reset();
}

}  // namespace tools
