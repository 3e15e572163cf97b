// The session's instruments with --usb: the host's real USB bus serving the
// instruments a choice matches, in place of the simulated bus. A real
// instrument arrives and leaves by hand; the bus reports both to the PnP
// manager, so the port comes and goes as with a simulated one.
//
// Runs on the host's main thread of a host on the real clock, with the
// product driver loaded; Stop (or the destructor) before the driver unloads.
#pragma once

#include "usbreal/real_bus.h"

#include <cstdio>
#include <memory>
#include <string>

namespace tools {

class RealInstruments {
public:
    ~RealInstruments() { Stop(); }

    // Starts the bus and waits until the chosen instrument has arrived and
    // its stack has started; false with *error: why it was refused (the
    // node and how to grant access, a kernel driver that cannot be
    // detached) or did not start.
    bool Start(const usbreal::DeviceFilter& filter, std::FILE* log, std::string* error);
    // Whether an instrument is present now.
    bool Present() const;
    // The first instrument's instance path, as it arrived.
    const std::u16string& InstancePath() const { return mInstancePath; }
    // Every instrument unplugged, the bus's threads stopped and joined.
    void Stop();

private:
    std::unique_ptr<usbreal::RealUsbBus> mBus;
    std::u16string mInstancePath;
};

}  // namespace tools
