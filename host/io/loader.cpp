// The loader: driver objects, DriverEntry with the service's registry path,
// the IDs each driver is installed for (as an installation file lists them),
// the choice of driver for a device, and unload with the leak check.
#include "host/io/io.h"
#include "host/reg/host_reg.h"

namespace host::io {
namespace {

constexpr SHORT kIoTypeDriver = 4;

// A driver object with the strings it points into.
struct DriverBlock {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string driverName;
    std::u16string serviceName;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
};
static_assert(offsetof(DriverBlock, object) == 0, "a driver object pointer is its block");

void Point(UNICODE_STRING& string, std::u16string& text)
{
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
}

struct LoadedDriver {
    PDRIVER_OBJECT object;
    std::u16string name;
    std::vector<std::u16string> ids;
};

struct Loader {
    std::mutex lock;  // guards drivers
    std::vector<LoadedDriver> drivers;
};

Loader& TheLoader()
{
    static Loader* loader = new Loader;
    return *loader;
}

std::string DevicesOf(PDRIVER_OBJECT driver)
{
    std::string report;
    for (PDEVICE_OBJECT device : AllDevices()) {
        if (device->DriverObject == driver) {
            char line[128];
            snprintf(line, sizeof line, "device object %p of the unloaded driver is still there\n",
                     static_cast<void*>(device));
            report += line;
        }
    }
    return report;
}

// Deferred closes and power requests queued before unload finish first.
void DrainIoWork()
{
    KEVENT drained;
    KeInitializeEvent(&drained, NotificationEvent, FALSE);
    QueueIoWork([&drained] { KeSetEvent(&drained, IO_NO_INCREMENT, FALSE); });
    KeWaitForSingleObject(&drained, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

PDRIVER_OBJECT CreateDriverObject(std::u16string_view serviceName)
{
    auto* block = new DriverBlock;
    block->serviceName = serviceName;
    block->driverName = u"\\Driver\\" + block->serviceName;
    block->registryPath = std::u16string(ServicesKey) + u"\\" + block->serviceName;
    PDRIVER_OBJECT driver = &block->object;
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    Point(block->extension.ServiceKeyName, block->serviceName);
    Point(driver->DriverName, block->driverName);
    Point(block->registryPathString, block->registryPath);
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = InvalidDeviceRequest;
    }
    RegisterObject(driver, ObjectType::Driver, Utf8(block->driverName).c_str(), [block] { delete block; });
    return driver;
}

PDRIVER_OBJECT MatchDriver(const std::vector<std::u16string>& hardwareIds,
                           const std::vector<std::u16string>& compatibleIds)
{
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    // A hardware ID outranks any compatible ID; within each list the earlier
    // ID wins; for the same ID, the driver installed first.
    for (const std::vector<std::u16string>* list : {&hardwareIds, &compatibleIds}) {
        for (const std::u16string& id : *list) {
            for (const LoadedDriver& driver : loader.drivers) {
                for (const std::u16string& served : driver.ids) {
                    if (EqualNoCase(served, id)) {
                        return driver.object;
                    }
                }
            }
        }
    }
    return nullptr;
}

}  // namespace host::io

namespace host {

using namespace host::io;

NTSTATUS LoadDriver(const DriverImage& image, PDRIVER_OBJECT* driverObject)
{
    const void* caller = __builtin_return_address(0);
    Loader& loader = TheLoader();
    {
        std::lock_guard guard(loader.lock);
        for (const LoadedDriver& loaded : loader.drivers) {
            if (EqualNoCase(loaded.name, image.name)) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }
    if (image.entry == nullptr) {
        Violation("driver without an entry point", caller, "%s", Utf8(image.name).c_str());
    }
    PDRIVER_OBJECT driver = CreateDriverObject(image.name);
    driver->DriverInit = image.entry;
    auto* block = reinterpret_cast<DriverBlock*>(driver);
    CreateRegistryKey(block->registryPath);  // the service key an installation creates
    const KIRQL irql = CurrentIrql();
    const NTSTATUS status = image.entry(driver, &block->registryPathString);
    CheckReturnIrql(reinterpret_cast<const void*>(image.entry), irql, "DriverEntry");
    if (!NT_SUCCESS(status)) {
        DeleteObject(driver);
        return status;
    }
    {
        std::lock_guard guard(loader.lock);
        loader.drivers.push_back(LoadedDriver{driver, image.name, image.ids});
    }
    if (driverObject != nullptr) {
        *driverObject = driver;
    }
    StartDriverlessDevices(driver);
    return STATUS_SUCCESS;
}

void UnloadDriver(PDRIVER_OBJECT driverObject)
{
    const void* caller = __builtin_return_address(0);
    Loader& loader = TheLoader();
    bool last;
    {
        std::lock_guard guard(loader.lock);
        auto it = std::find_if(loader.drivers.begin(), loader.drivers.end(),
                               [driverObject](const LoadedDriver& loaded) { return loaded.object == driverObject; });
        if (it == loader.drivers.end()) {
            Violation("not a loaded driver", caller, "UnloadDriver(%p)", static_cast<void*>(driverObject));
        }
        loader.drivers.erase(it);
        last = loader.drivers.empty();
    }
    if (driverObject->DriverUnload != nullptr) {
        const KIRQL irql = CurrentIrql();
        driverObject->DriverUnload(driverObject);
        CheckReturnIrql(reinterpret_cast<const void*>(driverObject->DriverUnload), irql, "DriverUnload");
    }
    // Deferred work of the driver's devices finishes first, as their
    // references keep the driver loaded; work items and the I/O manager's
    // work may queue each other.
    do {
        DrainIoWork();
    } while (WaitForWorkItems());
    const std::string driverName =
        Utf8(std::u16string_view(driverObject->DriverName.Buffer, driverObject->DriverName.Length / sizeof(WCHAR)));
    std::string report = DevicesOf(driverObject);
    DeleteObject(driverObject);  // stays while its device objects keep it
    if (last) {
        report = LeakReport();
    }
    if (!report.empty()) {
        CheckOrCapture("leak at unload", caller, "after unloading %s:\n%s", driverName.c_str(), report.c_str());
    }
    if (last) {
        ForgetLeftNames();  // reported once, for this rig; the next one starts without them
    }
}

std::vector<PDRIVER_OBJECT> LoadedDrivers()
{
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    std::vector<PDRIVER_OBJECT> drivers;
    for (const LoadedDriver& loaded : loader.drivers) {
        drivers.push_back(loaded.object);
    }
    return drivers;
}

size_t LiveDeviceCount()
{
    return LiveDevices();
}

}  // namespace host
