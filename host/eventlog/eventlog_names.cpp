// The names the event log records its entries' objects by: the driver
// object's own name, or the name the I/O manager keeps for a device object.
#include "host/eventlog/eventlog.h"
#include "host/io/io.h"

namespace host::eventlog {

std::u16string ObjectName(PVOID ioObject, EventLogSource source)
{
    if (source == EventLogSource::Driver) {
        const UNICODE_STRING& name = static_cast<PDRIVER_OBJECT>(ioObject)->DriverName;
        return name.Buffer == nullptr ? std::u16string() : std::u16string(name.Buffer, name.Length / sizeof(WCHAR));
    }
    // The entry holds a reference on the device, so its record stays.
    const io::DeviceRecord* record = io::RecordOf(static_cast<PDEVICE_OBJECT>(ioObject));
    if (record == nullptr) {
        return {};
    }
    std::lock_guard guard(io::DeviceTableLock());
    return record->name;
}

}  // namespace host::eventlog
