// The driver's dedicated system thread: started once, joined once, and never
// left behind when the start fails half-way.
#include "frame/system_thread.h"
#include "frame_fixture.h"

namespace {

struct Body {
    std::atomic<int> runs{0};
    PVOID seenContext = nullptr;
    KEVENT stop;

    Body() { KeInitializeEvent(&stop, NotificationEvent, FALSE); }

    static void Run(PVOID context)
    {
        auto* self = static_cast<Body*>(context);
        self->seenContext = context;
        self->runs++;
        KeWaitForSingleObject(&self->stop, Executive, KernelMode, FALSE, nullptr);
    }
};

using SystemThreadTest = FrameTest;

TEST_F(SystemThreadTest, RunsTheBodyUntilJoined)
{
    SystemThread thread{};
    Body body;
    ASSERT_EQ(STATUS_SUCCESS, thread.Start(Body::Run, &body));
    EXPECT_NE(nullptr, thread.mThread);
    KeSetEvent(&body.stop, IO_NO_INCREMENT, FALSE);
    thread.Join();
    EXPECT_EQ(1, body.runs.load());
    EXPECT_EQ(&body, body.seenContext);
    EXPECT_EQ(nullptr, thread.mThread);
    EXPECT_EQ(nullptr, thread.mRoutine);
    EXPECT_EQ(nullptr, thread.mContext);
}

TEST_F(SystemThreadTest, SecondStartCreatesNoThread)
{
    SystemThread thread{};
    Body body;
    ASSERT_EQ(STATUS_SUCCESS, thread.Start(Body::Run, &body));
    uint64_t created = host::CallCount("PsCreateSystemThread");
    Body other;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, thread.Start(Body::Run, &other));
    EXPECT_EQ(created, host::CallCount("PsCreateSystemThread"));
    KeSetEvent(&body.stop, IO_NO_INCREMENT, FALSE);
    thread.Join();
    EXPECT_EQ(1, body.runs.load());
    EXPECT_EQ(0, other.runs.load());
    // Empty again: it can be started anew.
    KeClearEvent(&body.stop);
    ASSERT_EQ(STATUS_SUCCESS, thread.Start(Body::Run, &body));
    KeSetEvent(&body.stop, IO_NO_INCREMENT, FALSE);
    thread.Join();
    EXPECT_EQ(2, body.runs.load());
}

// Either step of the start can fail. When the thread exists but cannot be
// referenced, it returns without running the body and is waited for, so the
// caller may free everything the body would have used.
TEST_F(SystemThreadTest, FailedStartLeavesNoThreadBehind)
{
    for (const char* service : {"PsCreateSystemThread", "ObReferenceObjectByHandle"}) {
        SCOPED_TRACE(service);
        SystemThread thread{};
        auto body = std::make_unique<Body>();
        KeSetEvent(&body->stop, IO_NO_INCREMENT, FALSE);
        host::AddFault({.service = service, .status = STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, thread.Start(Body::Run, body.get()));
        host::ClearFaults();
        EXPECT_EQ(nullptr, thread.mThread);
        EXPECT_EQ(0, body->runs.load());
        body.reset();
        thread.Join();  // nothing to join
    }
}

}  // namespace
