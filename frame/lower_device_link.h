// Where the requests of one USB device go. The function device embeds and
// fills it; the USB requests, the link and the port use it through a pointer.
#pragma once

#include "frame/pool_object.h"

class LowerDeviceLink : public PoolObject {
public:
    // The device object returned by IoAttachDeviceToDeviceStack: every request
    // of the device, USB request blocks included, is passed down to it.
    PDEVICE_OBJECT nextLowerDevice = nullptr;
    // The physical device object: registry keys, device properties and
    // interface registration.
    PDEVICE_OBJECT physicalDevice = nullptr;
};
