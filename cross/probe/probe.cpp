// A small kernel driver that uses what the driver's own code relies on, built
// the same way: classes with virtual destructors and pure virtual operations,
// allocated from pool by their own operator new and deleted through a base
// pointer; wide literals; a spin lock; ordered loads and stores; an event-log
// entry with the driver's message table; DriverEntry and an unload routine.
// It proves the real-kernel build before the driver has an entry point, and
// keeps proving it afterwards independently of the driver's sources.
#include "platform/wdk.h"

namespace {

constexpr ULONG PoolTag(char a, char b, char c, char d)
{
    return (ULONG)(UCHAR)a | (ULONG)(UCHAR)b << 8 | (ULONG)(UCHAR)c << 16 | (ULONG)(UCHAR)d << 24;
}

constexpr ULONG ProbeTag = PoolTag('P', 'r', 'b', 'e');
constexpr NTSTATUS ProbeLoadedMessage = (NTSTATUS)0x60070001L;

class PoolObject {
public:
    // noexcept: a null result is then checked before the constructor runs.
    static void* operator new(SIZE_T size, ULONG tag) noexcept
    {
        void* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
        if (block != nullptr) {
            RtlZeroMemory(block, size);
        }
        return block;
    }
    static void operator delete(void* block) { ExFreePoolWithTag(block, 0); }
    virtual ~PoolObject() = default;
};

// An interface with pure virtual slots, as the driver's sinks and listeners are.
class Counter : public PoolObject {
public:
    virtual void Add(LONG amount) = 0;
    virtual LONG Total() const = 0;
};

class LockedCounter final : public Counter {
public:
    LockedCounter() { KeInitializeSpinLock(&mLock); }
    ~LockedCounter() override { WriteRelease(&mTotal, 0); }

    void Add(LONG amount) override
    {
        KIRQL oldIrql;
        KeAcquireSpinLock(&mLock, &oldIrql);
        WriteRelease(&mTotal, ReadAcquire(&mTotal) + amount);
        KeReleaseSpinLock(&mLock, oldIrql);
    }
    LONG Total() const override { return ReadAcquire(&mTotal); }

private:
    KSPIN_LOCK mLock;  // guards updates of mTotal; DISPATCH_LEVEL
    volatile LONG mTotal;
};

class ProbeDriver final : public PoolObject {
public:
    explicit ProbeDriver(PDRIVER_OBJECT driverObject) : mDriverObject(driverObject) {}
    ~ProbeDriver() override { delete mLoads; }

    NTSTATUS Start()
    {
        mLoads = new (ProbeTag) LockedCounter;
        if (mLoads == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        mLoads->Add(1);
        RTL_OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof(version);
        RtlGetVersion(&version);
        Log(WIDE("zorvport probe loaded."));
        return STATUS_SUCCESS;
    }

private:
    // One entry with the text as its only insertion string, as the driver logs.
    void Log(PCWSTR text)
    {
        UNICODE_STRING line;
        RtlInitUnicodeString(&line, text);
        const UCHAR size = (UCHAR)(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + line.Length + sizeof(WCHAR));
        auto* entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(mDriverObject, size);
        if (entry == nullptr) {
            return;
        }
        RtlZeroMemory(entry, size);
        entry->ErrorCode = ProbeLoadedMessage;
        entry->NumberOfStrings = 1;
        entry->StringOffset = (USHORT)FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
        RtlCopyMemory((PUCHAR)entry + entry->StringOffset, line.Buffer, line.Length);
        IoWriteErrorLogEntry(entry);
    }

    PDRIVER_OBJECT mDriverObject;
    Counter* mLoads = nullptr;
};

PoolObject* gProbe;

VOID ProbeUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    delete gProbe;
    gProbe = nullptr;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    auto* probe = new (ProbeTag) ProbeDriver(DriverObject);
    if (probe == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = probe->Start();
    if (!NT_SUCCESS(status)) {
        delete probe;
        return status;
    }
    gProbe = probe;
    DriverObject->DriverUnload = ProbeUnload;
    return STATUS_SUCCESS;
}
