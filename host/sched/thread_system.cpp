// System threads. PsCreateSystemThread starts a real host thread and hands
// out a handle on its thread object; the object is signalled when the thread
// ends (its routine returns or it calls PsTerminateSystemThread) and freed
// when the last reference and handle are gone. PsTerminateSystemThread
// returns to the thread's start with longjmp: the frames it leaves are the
// driver's own, which hold nothing to destroy, as on the platform.
#include "host/sched/sched.h"

#include <csetjmp>
#include <set>

namespace host {
namespace {

std::atomic<uint64_t> gThreadIds{1};

// System thread objects not yet freed; guarded by the dispatcher lock.
std::set<HostThread*>& SystemThreads()
{
    static auto* threads = new std::set<HostThread*>;
    return *threads;
}

// Kept apart from the lambda so that setjmp's frame holds nothing to clobber.
void RunSystemThread(HostThread* thread, PKSTART_ROUTINE start, PVOID context)
{
    std::jmp_buf exit;
    thread->exitJump = &exit;
    if (setjmp(exit) == 0) {
        start(context);
    }
    thread->exitJump = nullptr;
    CheckRoutineReturn("system thread", reinterpret_cast<const void*>(start), PASSIVE_LEVEL);
}

std::string ReportThreads()
{
    std::string out;
    {
        DispatcherLock lock;
        for (HostThread* thread : SystemThreads()) {
            out += "\n  system thread '" + thread->name + "' " + (thread->ended ? "ended" : "still running") + ", " +
                   std::to_string(ObjectReferences(thread)) + " references";
        }
    }
    std::string handles = DescribeOpenHandles(HandleKind::Thread);
    if (!handles.empty()) {
        out += "\n  thread handles open: " + handles;
    }
    return out;
}

}  // namespace

void RegisterThreadLeakReporter()
{
    RegisterLeakReporter("threads", ReportThreads);
}

}  // namespace host

using namespace host;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread", caller);
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (ShouldFail("PsCreateSystemThread", &status)) {
        return status;
    }
    auto* thread = new HostThread(ThreadKind::System, SymbolName(reinterpret_cast<const void*>(StartRoutine)));
    thread->body = [thread, StartRoutine, StartContext] { RunSystemThread(thread, StartRoutine, StartContext); };
    RegisterObject(thread, ObjectType::Thread, thread->name.c_str(), [thread] {
        {
            DispatcherLock lock;
            SystemThreads().erase(thread);
        }
        delete thread;
    });
    {
        DispatcherLock lock;
        SystemThreads().insert(thread);
    }
    ObfReferenceObject(thread);  // the handle's
    *ThreadHandle = CreateHandle(HandleKind::Thread, thread, [thread] { ObfDereferenceObject(thread); });
    if (ClientId != nullptr) {
        constexpr ULONG_PTR kSystemProcessId = 4;
        constexpr ULONG_PTR kIdStride = 4;
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(kSystemProcessId);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(kIdStride * (gThreadIds++ + kSystemProcessId));
    }
    LaunchThread(thread);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    if (thread->kind != ThreadKind::System || thread->exitJump == nullptr) {
        Violation("not a system thread", caller, "PsTerminateSystemThread on '%s', which is no system thread",
                  thread->name.c_str());
    }
    std::longjmp(*thread->exitJump, 1);
}
