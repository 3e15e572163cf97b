#include "serial/port_list.h"

#include "frame/tmc_driver.h"
#include "serial/serial_port.h"

void InsertPort(TmcDriver* driver, SerialPort* port)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&driver->mPortListLock);
    InsertTailList(&driver->mPorts, port->ListLinks());
    KeReleaseSpinLock(&driver->mPortListLock, irql);
}

SerialPort* FindStaticPort(TmcDriver* driver, PCWSTR driverKeyName)
{
    SerialPort* found = nullptr;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&driver->mPortListLock);
    for (PLIST_ENTRY entry = driver->mPorts.Flink; entry != &driver->mPorts; entry = entry->Flink) {
        SerialPort* port = CONTAINING_RECORD(entry, PortListEntry, links)->port;
        if (port->HasStaticId(driverKeyName)) {
            ReferencePort(port);
            found = port;
            break;
        }
    }
    KeReleaseSpinLock(&driver->mPortListLock, irql);
    return found;
}

void ReferencePort(SerialPort* port)
{
    port->AddReference();
}

bool DropReference(TmcDriver* driver, SerialPort* port)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&driver->mPortListLock);
    if (port->DropOneReference() != 0) {
        KeReleaseSpinLock(&driver->mPortListLock, irql);
        return false;
    }
    RemoveEntryList(port->ListLinks());
    InitializeListHead(port->ListLinks());
    KeReleaseSpinLock(&driver->mPortListLock, irql);
    return true;
}

void ReleasePort(TmcDriver* driver, SerialPort* port)
{
    // The lock is released by now, so deletion can wait at PASSIVE_LEVEL.
    if (DropReference(driver, port)) {
        delete port;
    }
}
