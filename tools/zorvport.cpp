// The zorvport command: runs the driver on the kernel host, on the real clock.
//
//   zorvport run     load the driver, report a USBTMC device to it, print the
//                    event log and the pool accounting, unplug, unload with
//                    the host's leak check
//   zorvport help
#include "host/host.h"
#include "platform/wdk.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

constexpr const char16_t* kServiceName = u"zorvport";
constexpr const char16_t* kInstancePath = u"USB\\VID_1AB1&PID_0588\\ZV0001";

const char* ArrivalName(host::Arrival arrival)
{
    switch (arrival) {
    case host::Arrival::Started: return "started";
    case host::Arrival::NoDriver: return "no driver serves it";
    case host::Arrival::AddFailed: return "AddDevice failed, device node marked failed";
    case host::Arrival::StartFailed: return "start failed";
    }
    return "?";
}

void PrintEventLog()
{
    auto entries = host::EventLogEntries();
    std::printf("event log: %zu entr%s\n", entries.size(), entries.size() == 1 ? "y" : "ies");
    for (const auto& entry : entries) {
        std::printf("  %s\n", host::FormatEventLogEntry(entry).c_str());
    }
}

void PrintPool()
{
    auto usage = host::PoolUsageByTag();
    std::printf("pool: %zu tag%s outstanding\n", usage.size(), usage.size() == 1 ? "" : "s");
    for (const auto& [tag, use] : usage) {
        std::printf("  %-4s %8llu bytes in %llu block%s\n", host::TagName(tag).c_str(),
                    static_cast<unsigned long long>(use.bytes), static_cast<unsigned long long>(use.blocks),
                    use.blocks == 1 ? "" : "s");
    }
}

int Run()
{
    host::HostOptions options;
    options.clock = host::ClockMode::Real;
    options.mainThreadName = "zorvport";
    host::Initialize(options);

    host::DriverImage image;
    image.name = kServiceName;
    image.entry = DriverEntry;
    image.ids = {u"USB\\Class_FE&SubClass_03"};
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = host::LoadDriver(image, &driver);
    std::printf("load driver \"%s\": status 0x%08X\n", host::Utf8(kServiceName).c_str(), unsigned(status));
    if (!NT_SUCCESS(status)) {
        PrintEventLog();
        return 1;
    }

    // A USBTMC instrument's device node, reported as its bus would. The
    // driver's function device comes with the COM port; until then the
    // driver answers AddDevice as its base class does.
    host::DevNodeDescription device;
    device.instancePath = kInstancePath;
    device.hardwareIds = {u"USB\\VID_1AB1&PID_0588&REV_0100", u"USB\\VID_1AB1&PID_0588"};
    device.compatibleIds = {u"USB\\Class_FE&SubClass_03&Prot_01", u"USB\\Class_FE&SubClass_03", u"USB\\Class_FE"};
    device.deviceDescription = u"USBTMC instrument";
    host::Arrival arrival = host::Arrival::NoDriver;
    PDEVICE_OBJECT pdo = host::PlugDevice(device, std::make_shared<host::TestPdo>(), &arrival);
    std::printf("device %s: %s\n", host::Utf8(kInstancePath).c_str(), ArrivalName(arrival));

    PrintEventLog();
    PrintPool();

    if (arrival == host::Arrival::Started) {
        host::Unplug(pdo);
    } else {
        host::DeletePdo(pdo);
    }
    host::UnloadDriver(driver);  // stops with "leak at unload" if anything is left
    std::printf("unloaded; leak check passed\n");
    PrintPool();
    return 0;
}

void Usage()
{
    std::printf("usage: zorvport run | help\n"
                "  run   load the driver on the kernel host, report a USBTMC device, print the event log\n"
                "        and pool accounting, unload with the leak check\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "run") == 0) {
        return Run();
    }
    std::fprintf(stderr, "zorvport: unknown command \"%s\"\n", argv[1]);
    Usage();
    return 2;
}
