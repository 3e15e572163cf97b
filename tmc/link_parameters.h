// The link's parameters: the values read from the device's hardware key
// with their clamps (link_settings.h) applied. ReadLinkParameters does the
// registry work at PASSIVE_LEVEL.
#pragma once

#include "platform/wdk.h"
#include "tmc/link_settings.h"

struct LinkParameters {
    ULONG readBufferSize = 1024;   // bytes per bulk-IN transfer
    ULONG writeBufferSize = 1024;  // staging capacity and the bulk-OUT maximum transfer size
    ULONG readBufferCount = 3;     // bulk-IN transfers kept in flight
    ULONG writeBufferCount = 3;    // transfer nodes of the OUT writer
    bool clearFeatureOnStart = true;
    bool alwaysRequestAnswer = false;
    ULONG txTerminationType = 0;  // TxTermination
};

// Reads every value from the hardware key of physicalDevice (a missing or
// mistyped value is written back with its default, present values are never
// rewritten) and applies the clamps. txTerminationType's default is the value
// *parameters already holds. Fails only when the key cannot be opened.
NTSTATUS ReadLinkParameters(PDEVICE_OBJECT physicalDevice, LinkParameters* parameters);
