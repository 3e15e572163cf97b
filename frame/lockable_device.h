// A device whose PnP state changes are serialised with other work on the
// device: a PnP device calls LockDevice/UnlockDevice around each change.
#pragma once

#include "frame/device_base.h"

class LockableDevice : public DeviceBase {
public:
    // Blocks; PASSIVE_LEVEL only.
    virtual void LockDevice() = 0;
    virtual void UnlockDevice() = 0;

protected:
    LockableDevice() = default;
};
