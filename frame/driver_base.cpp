/*
 * Default driver events: startup succeeds, ready and unload do nothing, and AddDevice fails unless
 * a derived class overrides it.
 */
#include "frame/driver_base.h"

DriverBase::~DriverBase() = default;

NTSTATUS DriverBase::OnDriverEntry(PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

void DriverBase::OnDriverReady(PUNICODE_STRING) {}

void DriverBase::OnDriverUnload(PDRIVER_OBJECT) {}

NTSTATUS DriverBase::AddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT)
{
    return STATUS_UNSUCCESSFUL;
}
