#include "tmc/link_parameters.h"

#include "frame/registry_params.h"

namespace {

ULONG ReadNumber(HANDLE key, PCWSTR name, ULONG defaultValue)
{
    ULONG value = defaultValue;
    // A failed write-back of the default still leaves the default in value.
    (void)ReadDwordValue(key, name, &value, defaultValue);
    return value;
}

}  // namespace

NTSTATUS ReadLinkParameters(PDEVICE_OBJECT physicalDevice, LinkParameters* parameters)
{
    HANDLE key = nullptr;
    const NTSTATUS status = OpenDeviceKey(&key, physicalDevice, KEY_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Fresh defaults are needed because a previous start has left packet-rounded sizes in
    // *parameters, which would otherwise be written to the registry as defaults.
    const LinkParameters defaults;
    LinkParameters& p = *parameters;
    p.readBufferSize = ClampBufferSize(ReadNumber(key, WIDE("ReadBufferSize"), defaults.readBufferSize));
    p.writeBufferSize = ClampWriteBufferSize(ReadNumber(key, WIDE("WriteBufferSize"), defaults.writeBufferSize));
    p.readBufferCount = ClampBufferCount(ReadNumber(key, WIDE("ReadBufferCount"), defaults.readBufferCount));
    p.writeBufferCount = ClampBufferCount(ReadNumber(key, WIDE("WriteBufferCount"), defaults.writeBufferCount));
    p.clearFeatureOnStart = ReadNumber(key, WIDE("ClearFeatureOnStart"), 1) != 0;
    p.alwaysRequestAnswer = ReadNumber(key, WIDE("AlwaysRequestAnswer"), 0) != 0;
    p.txTerminationType = ClampTxTermination(ReadNumber(key, WIDE("TxTerminationType"), p.txTerminationType));
    ZwClose(key);
    return STATUS_SUCCESS;
}
