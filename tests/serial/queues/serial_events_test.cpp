// Wait-mask events: a waiting request completed by the events in its mask,
// events raised before the wait, the mask dropping them, two waits in a row,
// no mask, and a port no longer serving requests.
#include "port_fixture.h"

namespace {

using SerialEventsTest = PortTest;

ULONG EventsOf(const host::RequestResult& result)
{
    EXPECT_EQ(result.information, sizeof(ULONG));
    ULONG events = 0;
    if (result.output.size() >= sizeof(ULONG)) {
        memcpy(&events, result.output.data(), sizeof(ULONG));
    }
    return events;
}

TEST_F(SerialEventsTest, AWaitCompletesWithTheRaisedEventsInItsMask)
{
    Locked([&] { port->events.SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG); });
    auto wait = WaitOnMask();
    EXPECT_EQ(wait->Returned(), STATUS_PENDING);
    Locked([&] { port->events.RaiseEvents(SERIAL_EV_TXEMPTY); });
    EXPECT_FALSE(wait->Done()) << "not in the mask";
    Locked([&] { port->events.RaiseEvents(SERIAL_EV_RXCHAR); });
    EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(EventsOf(wait->Wait()), ULONG(SERIAL_EV_RXCHAR)) << "the earlier TXEMPTY is dropped with it";

    auto next = WaitOnMask();
    Sleep(1000);
    EXPECT_FALSE(next->Done()) << "nothing was left pending";
    Locked([&] { port->events.RaiseEvents(SERIAL_EV_RXFLAG); });
    EXPECT_EQ(EventsOf(next->Wait()), ULONG(SERIAL_EV_RXFLAG));
}

TEST_F(SerialEventsTest, EventsRaisedBeforeTheWaitCompleteItAtOnceUnlessTheMaskChanged)
{
    Locked([&] {
        port->events.SetMask(SERIAL_EV_TXEMPTY);
        port->events.RaiseEvents(SERIAL_EV_TXEMPTY);
    });
    auto wait = WaitOnMask();
    EXPECT_EQ(wait->Returned(), STATUS_PENDING);
    EXPECT_EQ(EventsOf(wait->Wait()), ULONG(SERIAL_EV_TXEMPTY));

    Locked([&] {
        port->events.RaiseEvents(SERIAL_EV_TXEMPTY);
        port->events.SetMask(SERIAL_EV_TXEMPTY);  // drops what was raised
    });
    auto after = WaitOnMask();
    Sleep(1000);
    EXPECT_FALSE(after->Done());
    Locked([&] { port->events.SetMask(SERIAL_EV_RXCHAR); });
    EXPECT_EQ(after->Wait().status, STATUS_SUCCESS) << "a new mask ends the wait";
    EXPECT_EQ(EventsOf(after->Wait()), 0u);
}

TEST_F(SerialEventsTest, ASecondWaitEndsTheFirstWithNoEvents)
{
    Locked([&] { port->events.SetMask(SERIAL_EV_DSR); });
    auto first = WaitOnMask();
    auto second = WaitOnMask();
    EXPECT_EQ(first->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(EventsOf(first->Wait()), 0u);
    EXPECT_FALSE(second->Done());
    // The device goes: every line event, and the wait on DSR sees DSR.
    Locked([&] { port->events.RaiseEvents(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING); });
    EXPECT_EQ(second->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(EventsOf(second->Wait()), ULONG(SERIAL_EV_DSR));
}

TEST_F(SerialEventsTest, WithoutAMaskAWaitIsRefused)
{
    auto wait = WaitOnMask();
    EXPECT_EQ(wait->Returned(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wait->Wait().status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wait->Wait().information, 0u);
}

TEST_F(SerialEventsTest, AWaitEndedWhileThePortServesNoRequestsCarriesDeletePending)
{
    Locked([&] { port->events.SetMask(SERIAL_EV_RXCHAR); });
    auto wait = WaitOnMask();
    port->linkStarted = false;
    port->events.CompleteWaiter(0);
    EXPECT_EQ(wait->Wait().status, STATUS_DELETE_PENDING);
    EXPECT_EQ(wait->Wait().information, sizeof(ULONG));

    port->staticDeviceObject = true;  // a static port keeps serving while its device is away
    auto kept = WaitOnMask();
    port->events.CompleteWaiter(SERIAL_EV_RXCHAR);
    EXPECT_EQ(kept->Wait().status, STATUS_SUCCESS);
}

TEST_F(SerialEventsTest, AWaitCancelledByItsOwnerCompletesAsCancelled)
{
    Locked([&] { port->events.SetMask(SERIAL_EV_RXCHAR); });
    auto wait = WaitOnMask();
    EXPECT_TRUE(wait->Cancel());
    EXPECT_EQ(wait->Wait().status, STATUS_CANCELLED);
    Locked([&] { port->events.RaiseEvents(SERIAL_EV_RXCHAR); });  // nobody waits: stays pending
    auto next = WaitOnMask();
    EXPECT_EQ(EventsOf(next->Wait()), ULONG(SERIAL_EV_RXCHAR));
}

}  // namespace
