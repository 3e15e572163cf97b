// Field scenarios through the COM port: the PnP manager taking the device
// away with I/O in flight, a requester thread that ends mid-request, a long
// run of unplug and re-plug cycles under a port held open, and instruments
// that misbehave. In each, every request ends, nothing is left at unload,
// the application sees clean statuses and only bytes the instrument sent,
// and the port answers again once the device is back.
#include "tests/sweep/rig.h"

#include "host/io/host_io.h"
#include "usbsim/scpi_instrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <set>

namespace proof {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr DWORD kWaitMs = 1000;
constexpr uint8_t kInitiateAbortBulkIn = 3;  // USBTMC 1.0 table 15
constexpr int kCycles = 1000;

class Field : public ::testing::Test {
protected:
    void SetUp() override { host::SetCaptureViolations(true); }
    void TearDown() override
    {
        mClient.Close();
        EXPECT_THAT(mRig.Finish(), IsEmpty());
        host::SetCaptureViolations(false);
    }

    static std::vector<Setting> PortSettings(bool staticPort)
    {
        return staticPort ? std::vector<Setting>{{u"StaticDeviceObject", 1}} : std::vector<Setting>{};
    }

    void Open(DWORD flags = FILE_FLAG_OVERLAPPED)
    {
        ASSERT_TRUE(OpenPort(mClient, flags)) << mClient.LastError();
        COMMTIMEOUTS timeouts = usbsim::FirstBytesTimeouts(kWaitMs);
        timeouts.WriteTotalTimeoutConstant = kWaitMs;
        ASSERT_TRUE(SetTimeouts(mClient.Handle(), timeouts));
    }
    // A query on the overlapped handle; the lines read until the identity
    // or a read that brings nothing.
    bool Identifies()
    {
        Pending write(mClient.Handle(), true, "*IDN?\n", 0);
        write.Wait();
        if (write.Status() != STATUS_SUCCESS) {
            return false;
        }
        std::string text;
        for (;;) {
            Pending read(mClient.Handle(), false, std::string(), 256);
            read.Wait();
            if (read.Moved() == 0) {
                return false;
            }
            text += read.Data();
            if (text.find(kIdentity) != std::string::npos) {
                return true;
            }
        }
    }

    // The instrument's answer to DATA:BLOC? of that many bytes.
    std::string BlockAnswer(size_t bytes)
    {
        const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(mRig.Device().Config().seed, bytes);
        const std::string digits = std::to_string(bytes);
        return "#" + std::to_string(digits.size()) + digits + std::string(pattern.begin(), pattern.end()) + "\n";
    }

    // Reads until a read under the time-outs set brings nothing.
    std::string ReadUntilQuiet()
    {
        std::string got;
        for (;;) {
            Pending read(mClient.Handle(), false, std::string(), 65536);
            read.Wait();
            if (read.Moved() == 0) {
                return got;
            }
            got += read.Data();
        }
    }

    Rig mRig;
    usbsim::ComClient mClient;
};

// I/O in flight when the device goes: a read waiting for bytes that never
// come (no time-outs), a query's answer on its way, a write behind it.
struct InFlight {
    std::unique_ptr<Pending> idleRead;
    std::unique_ptr<Pending> query;
    std::unique_ptr<Pending> write;
    void Start(HANDLE port)
    {
        ASSERT_TRUE(SetTimeouts(port, COMMTIMEOUTS{}));
        idleRead = std::make_unique<Pending>(port, false, std::string(), 100000);
        query = std::make_unique<Pending>(port, true, "DATA:BLOC? 50000\n", 0);
        write = std::make_unique<Pending>(port, true, "*IDN?\n*IDN?\n", 0);
    }
    // Every request ends, with a status and only bytes of the answer.
    void ExpectEnded(const std::vector<uint8_t>& pattern)
    {
        for (Pending* p : {idleRead.get(), query.get(), write.get()}) {
            p->Wait();
            EXPECT_NE(p->Status(), STATUS_PENDING);
        }
        const std::string got = idleRead->Data();
        const std::string whole =
            "#550000" + std::string(pattern.begin(), pattern.end()) + "\n" + kIdentity + kIdentity;
        // The write's first command, staged behind the query, may abort the
        // block's answer (a new command during an answer): the read then
        // holds the block's start and the identities after it.
        size_t same = 0;
        while (same < got.size() && same < whole.size() && got[same] == whole[same]) {
            same++;
        }
        const std::string rest = got.substr(same);
        const std::string identities = std::string(kIdentity) + kIdentity;
        EXPECT_TRUE(rest.size() <= identities.size() && identities.compare(0, rest.size(), rest) == 0)
            << "the read holds " << got.size() << " bytes, not all sent by the instrument in this order: " << same
            << " agree, then " << rest.size() << " others";
    }
};

enum class Away { Unplug, Disable, Rebalance, Sleep };

struct PnpCase {
    const char* name;
    Away away;
    bool staticPort;
};

class PnpWithIo : public Field, public ::testing::WithParamInterface<PnpCase> {};

TEST_P(PnpWithIo, EveryRequestEndsAndThePortAnswersAgain)
{
    const PnpCase& c = GetParam();
    const std::vector<Setting> settings = PortSettings(c.staticPort);
    ASSERT_EQ(mRig.Plug(settings).arrival, host::Arrival::Started);
    Open();
    const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(mRig.Device().Config().seed, 50000);
    InFlight io;
    io.Start(mClient.Handle());
    SleepMs(2);  // the answer is on its way
    PDEVICE_OBJECT pdo = mRig.Plugged().pdo;
    switch (c.away) {
    case Away::Unplug: mRig.Unplug(); break;
    case Away::Disable: EXPECT_EQ(host::Disable(pdo).outcome, host::PnpOutcome::Done); break;
    case Away::Rebalance: EXPECT_EQ(host::Rebalance(pdo).outcome, host::PnpOutcome::Done); break;
    case Away::Sleep:
        EXPECT_EQ(host::Suspend().status, STATUS_SUCCESS);
        SleepMs(kWaitMs);
        EXPECT_EQ(host::Resume().status, STATUS_SUCCESS);
        break;
    }
    // What the stop did not end, the owner ends: nothing may hang.
    SleepMs(kWaitMs);
    for (Pending* p : {io.idleRead.get(), io.query.get(), io.write.get()}) {
        if (!p->Done()) {
            p->Cancel();
        }
    }
    io.ExpectEnded(pattern);
    if (c.away == Away::Unplug) {
        if (!c.staticPort) {
            mClient.Close();
        }
        ASSERT_EQ(mRig.Plug(settings).arrival, host::Arrival::Started);
    } else if (c.away == Away::Disable) {
        if (!c.staticPort) {
            mClient.Close();
        }
        EXPECT_EQ(host::Plug(pdo), host::Arrival::Started);
    }
    if (mClient.Handle() == INVALID_HANDLE_VALUE) {
        Open();
    } else {
        COMMTIMEOUTS timeouts = usbsim::FirstBytesTimeouts(kWaitMs);
        ASSERT_TRUE(SetTimeouts(mClient.Handle(), timeouts));
    }
    EXPECT_TRUE(Identifies()) << "the port answers once the device is back";
}

INSTANTIATE_TEST_SUITE_P(Away, PnpWithIo,
                         ::testing::Values(PnpCase{"SurpriseRemoval", Away::Unplug, false},
                                           PnpCase{"SurpriseRemovalStatic", Away::Unplug, true},
                                           PnpCase{"DisableStatic", Away::Disable, true},
                                           PnpCase{"Rebalance", Away::Rebalance, false},
                                           PnpCase{"RebalanceStatic", Away::Rebalance, true},
                                           PnpCase{"SleepAndWake", Away::Sleep, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The platform refuses to delete the COM name's link at a stop: the link
// stays, and the port, which still holds it, deletes it at its next stop,
// before it names itself again, or when it is deleted. The next start names
// the port and nothing is left at unload.
struct RefusedDelete {
    const char* name;
    Away away;
    bool staticPort;
    uint32_t refusals;  // the deletes refused in a row
};

class RefusedLinkDelete : public Field, public ::testing::WithParamInterface<RefusedDelete> {};

TEST_P(RefusedLinkDelete, TheNextStartNamesThePortAgain)
{
    const RefusedDelete& c = GetParam();
    const std::vector<Setting> settings = PortSettings(c.staticPort);
    ASSERT_EQ(mRig.Plug(settings).arrival, host::Arrival::Started);
    Open();
    host::ClearFaults();
    host::AddFault({.service = "IoDeleteSymbolicLink", .nth = 1, .count = c.refusals});
    if (c.away == Away::Rebalance) {
        EXPECT_EQ(host::Rebalance(mRig.Plugged().pdo).outcome, host::PnpOutcome::Done);
    } else {
        mRig.Unplug();
        if (!c.staticPort) {
            mClient.Close();
        }
        EXPECT_EQ(mRig.Plug(settings).arrival, host::Arrival::Started);
    }
    EXPECT_GT(host::CallCount("IoDeleteSymbolicLink"), c.refusals);
    host::ClearFaults();
    if (mClient.Handle() == INVALID_HANDLE_VALUE) {
        Open();
    }
    EXPECT_TRUE(Identifies());
}

INSTANTIATE_TEST_SUITE_P(Away, RefusedLinkDelete,
                         ::testing::Values(RefusedDelete{"SurpriseRemoval", Away::Unplug, false, 1},
                                           RefusedDelete{"SurpriseRemovalRefusedTwice", Away::Unplug, false, 2},
                                           RefusedDelete{"SurpriseRemovalStaticRefusedTwice", Away::Unplug, true, 2},
                                           RefusedDelete{"Rebalance", Away::Rebalance, false, 1},
                                           RefusedDelete{"RebalanceStatic", Away::Rebalance, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Field, AThousandUnplugsUnderAStaticPortHeldOpen)
{
    const std::vector<Setting> settings = PortSettings(true);
    ASSERT_EQ(mRig.Plug(settings).arrival, host::Arrival::Started);
    Open();
    for (int cycle = 0; cycle < kCycles && !HasFailure(); cycle++) {
        mRig.Unplug();
        ASSERT_EQ(mRig.Plug(settings).arrival, host::Arrival::Started) << "cycle " << cycle;
        ASSERT_TRUE(Identifies()) << "cycle " << cycle;
    }
}

// The requests a thread leaves behind; their OVERLAPPED blocks outlive it.
struct Requester {
    HANDLE port = INVALID_HANDLE_VALUE;
    std::unique_ptr<Pending> read;
    std::unique_ptr<Pending> write;
};

DWORD WINAPI RequestAndEnd(LPVOID context)
{
    auto* requester = static_cast<Requester*>(context);
    // Both stay pending: nothing is asked of the instrument, and the write
    // waits for a CTS the emulated lines never give.
    requester->read = std::make_unique<Pending>(requester->port, false, std::string(), 64);
    requester->write = std::make_unique<Pending>(requester->port, true, std::string(8192, 'x'), 0);
    return 0;  // the thread ends with both in flight; the system cancels them
}

TEST_F(Field, ARequesterThreadThatEndsMidRequest)
{
    // Without flow control a long write need not stay pending: the link
    // sends every full staging buffer as a command of its own.
    ASSERT_EQ(mRig.Plug({{u"UseCtsDsrFlowControl", 1}}).arrival, host::Arrival::Started);
    Open();
    ASSERT_TRUE(SetTimeouts(mClient.Handle(), COMMTIMEOUTS{}));
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(mClient.Handle(), &dcb));
    dcb.fOutxCtsFlow = TRUE;
    ASSERT_TRUE(SetCommState(mClient.Handle(), &dcb));
    Requester requester;
    requester.port = mClient.Handle();
    HANDLE thread = CreateThread(nullptr, 0, RequestAndEnd, &requester, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "the thread's requests were ended";
    CloseHandle(thread);
    ASSERT_TRUE(requester.read && requester.write);
    EXPECT_TRUE(requester.read->Done());
    EXPECT_TRUE(requester.write->Done());
    EXPECT_EQ(requester.read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(requester.write->Status(), STATUS_CANCELLED);
    dcb.fOutxCtsFlow = FALSE;
    ASSERT_TRUE(SetCommState(mClient.Handle(), &dcb));
    COMMTIMEOUTS timeouts = usbsim::FirstBytesTimeouts(kWaitMs);
    ASSERT_TRUE(SetTimeouts(mClient.Handle(), timeouts));
    // Whatever the cancelled write left staged, a line end completes it.
    Pending end(mClient.Handle(), true, "\n", 0);
    end.Wait();
    EXPECT_TRUE(Identifies());
}

// Instruments that misbehave. Each query must end (with the right bytes, a
// prefix of them, or nothing), and once the instrument behaves again, or is
// plugged again where it left, the port answers.
struct Misbehaviour {
    const char* name;
    std::function<void(usbsim::Faults&)> faults;
    const char* query;
    size_t answerBytes;  // of the sound answer; 0: the identity
    bool leaves;         // the instrument leaves the bus
};

const Misbehaviour kMisbehaviours[] = {
    {"StallsEveryTransfer", [](usbsim::Faults& f) { f.stallNextTransfer = std::vector<uint8_t>(64, 0x82); }, "*IDN?\n",
     0, false},
    {"StallsEveryCommand", [](usbsim::Faults& f) { f.stallNextTransfer = std::vector<uint8_t>(64, 0x01); }, "*IDN?\n",
     0, false},
    {"VanishesMidAnswer", [](usbsim::Faults& f) { f.vanish = usbsim::VanishPoint::AfterAnswerPacket; },
     "DATA:BLOC? 40000\n", 40000, true},
    {"IgnoresAnswerRequests", [](usbsim::Faults& f) { f.ignoredAnswerRequests = 3; }, "*IDN?\n", 0, false},
    {"AnswersInTinyParts", [](usbsim::Faults& f) { f.answerPartBytes = 3; }, "DATA:BLOC? 3000\n", 3000, false},
    {"AnswersWithHugeTransferSize", [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::HugeTransferSize}; },
     "*IDN?\n", 0, false},
    {"AnswersPastTheirEnd", [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::TransferSizePastEnd}; },
     "*IDN?\n", 0, false},
    {"AnswersWithAShortHeader", [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::ShortTransfer}; }, "*IDN?\n",
     0, false},
    {"AnswersWithAnotherTag", [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::WrongTag}; }, "*IDN?\n", 0,
     false},
    {"AnswersSlowly", [](usbsim::Faults& f) { f.answerDelayMs = 700; }, "*IDN?\n", 0, false},
};

class Misbehaving : public Field, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, EveryQueryEndsCleanAndThePortRecovers)
{
    const Misbehaviour& m = GetParam();
    ASSERT_EQ(mRig.Plug().arrival, host::Arrival::Started);
    Open();
    const std::string whole = m.answerBytes != 0 ? BlockAnswer(m.answerBytes) : kIdentity;
    mRig.Device().EditFaults(m.faults);
    mRig.Plugged().port->ServiceDevice();
    Pending write(mClient.Handle(), true, m.query, 0);
    write.Wait();
    const std::string got = ReadUntilQuiet();
    EXPECT_TRUE(got.size() <= whole.size() && whole.compare(0, got.size(), got) == 0)
        << got.size() << " bytes read, not a prefix of the answer";
    if (m.leaves) {
        mClient.Close();
        mRig.Unplug();
        ASSERT_EQ(mRig.Plug().arrival, host::Arrival::Started);
        Open();
    } else {
        mRig.Device().EditFaults([](usbsim::Faults& f) { f = usbsim::Faults(); });
    }
    EXPECT_TRUE(Identifies());
}

INSTANTIATE_TEST_SUITE_P(Instruments, Misbehaving, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

// What the pool holds, every tag together.
uint64_t PoolBytes()
{
    uint64_t bytes = 0;
    for (const auto& [tag, usage] : host::PoolUsageByTag()) {
        bytes += usage.bytes;
    }
    return bytes;
}

// Bulk-IN transfers submitted and not completed in the bus's record.
size_t AnswerTransfersOut(const std::vector<usbsim::UrbEvent>& events)
{
    std::set<uint64_t> out;
    for (const usbsim::UrbEvent& e : events) {
        if (e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && e.endpoint == kBulkIn) {
            if (e.stage == usbsim::UrbStage::Submitted) {
                out.insert(e.id);
            } else {
                out.erase(e.id);
            }
        }
    }
    return out.size();
}

// INITIATE_ABORT_BULK_IN requests in the bus's record from event `from`.
size_t Aborts(const std::vector<usbsim::UrbEvent>& events, size_t from)
{
    size_t aborts = 0;
    for (size_t i = from; i < events.size(); i++) {
        const usbsim::UrbEvent& e = events[i];
        aborts +=
            e.stage == usbsim::UrbStage::Submitted && e.setup && e.setup->bRequest == kInitiateAbortBulkIn ? 1 : 0;
    }
    return aborts;
}

// Bulk-IN transfers of a header alone with TransferSize 0 and EOM, from event `from`.
size_t EmptyEndsOnWire(const std::vector<usbsim::UrbEvent>& events, size_t from)
{
    constexpr uint8_t kEom = 1;
    size_t ends = 0;
    for (size_t i = from; i < events.size(); i++) {
        const usbsim::UrbEvent& e = events[i];
        const bool empty = e.data.size() == kHeaderBytes && e.data[4] == 0 && e.data[5] == 0 && e.data[6] == 0 &&
                           e.data[7] == 0 && (e.data[8] & kEom) != 0;
        ends += e.stage == usbsim::UrbStage::Completed && e.endpoint == kBulkIn && empty ? 1 : 0;
    }
    return ends;
}

// The flood's text, from its first whole line on, counts up by one a line.
bool CountsUp(const std::string& text)
{
    constexpr size_t kLine = 9;  // eight digits and a line end
    size_t at = text.find('\n');
    uint64_t previous = 0;
    for (bool first = true; at != std::string::npos && at + 1 + kLine <= text.size(); at += kLine, first = false) {
        const uint64_t line = std::stoull(text.substr(at + 1, kLine - 1));
        if (text[at + kLine] != '\n' || (!first && line != previous + 1)) {
            return false;
        }
        previous = line;
    }
    return true;
}

// Where two byte strings first differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& wire)
{
    const auto at = std::mismatch(got.begin(), got.end(), wire.begin(), wire.end());
    return "read " + std::to_string(got.size()) + " bytes, the wire carried " + std::to_string(wire.size()) +
           ", first difference at " + std::to_string(at.first - got.begin());
}

// An instrument that floods: every IN transfer brings an answer nobody
// asked for. The link holds at most ReadBufferCount transfers and the
// port's ring the rest, so with nobody reading the instrument is left
// alone and the pool stays flat; every byte on the wire reaches the reads
// in order; purge and close work meanwhile; and once the flood stops the
// next answer is read whole.
TEST_F(Field, AnInstrumentThatFloodsAnswers)
{
    constexpr uint32_t kPartBytes = 1000;
    constexpr size_t kReadBytes = 777;
    constexpr size_t kFloodBytes = 200000;
    constexpr uint64_t kIdleMs = 200;
    constexpr size_t kRingBytes = 4096;                       // the port's receive ring after open
    constexpr size_t kHeldBytes = 3 * (1024 - kHeaderBytes);  // ReadBufferCount transfers of ReadBufferSize
    constexpr uint64_t kPoolSlackBytes = 4096;                // a request or two on its way
    ASSERT_EQ(mRig.Plug().arrival, host::Arrival::Started);
    Open();
    ASSERT_TRUE(Identifies());  // its request sets the TransferSize the flood keeps to
    auto events = [this] { return mRig.Bus().Trace().Events(); };
    const size_t mark = events().size();
    auto flood = [this](uint32_t bytes) {
        mRig.Device().EditFaults([bytes](usbsim::Faults& f) { f.floodPartBytes = bytes; });
        mRig.Plugged().port->ServiceDevice();
    };
    flood(kPartBytes);

    // Nobody reads: what the instrument sent stops at the ring and the
    // link's transfers, none is left in flight, and the pool holds still.
    SleepMs(kIdleMs);
    const size_t heldOnce = AnswerBytes(events(), mark).all.size();
    const uint64_t poolOnce = PoolBytes();
    SleepMs(kIdleMs);
    EXPECT_EQ(AnswerBytes(events(), mark).all.size(), heldOnce) << "the instrument is read on with nobody reading";
    EXPECT_LE(heldOnce, kRingBytes + kHeldBytes);
    EXPECT_EQ(AnswerTransfersOut(events()), 0u);
    EXPECT_EQ(PoolBytes(), poolOnce);

    std::string got;
    uint64_t poolPeak = 0;
    while (got.size() < kFloodBytes && !HasFailure()) {
        Pending read(mClient.Handle(), false, std::string(), kReadBytes);
        read.Wait();
        ASSERT_NE(read.Moved(), 0u) << "a read brought nothing while the instrument floods";
        got += read.Data();
        poolPeak = std::max(poolPeak, PoolBytes());
    }
    EXPECT_LE(poolPeak, poolOnce + kPoolSlackBytes) << "the pool grows with the flood";
    flood(0);
    got += ReadUntilQuiet();
    const std::string wire = AnswerBytes(events(), mark).all;
    EXPECT_TRUE(got == wire) << FirstDifference(got, wire);

    // A purge and a close in the middle of the flood, the ring and the
    // link's transfers full.
    flood(kPartBytes);
    SleepMs(kIdleMs);
    EXPECT_TRUE(PurgeComm(mClient.Handle(), PURGE_RXCLEAR | PURGE_RXABORT));
    Pending afterPurge(mClient.Handle(), false, std::string(), kReadBytes);
    afterPurge.Wait();
    EXPECT_NE(afterPurge.Moved(), 0u) << "the flood goes on after a purge";
    EXPECT_TRUE(CountsUp(afterPurge.Data())) << afterPurge.Data();
    SleepMs(kIdleMs);
    mClient.Close();
    Open();
    Pending afterClose(mClient.Handle(), false, std::string(), kReadBytes);
    afterClose.Wait();
    EXPECT_NE(afterClose.Moved(), 0u) << "the flood goes on after a close";
    EXPECT_TRUE(CountsUp(afterClose.Data())) << afterClose.Data();

    flood(0);
    (void)ReadUntilQuiet();
    Pending write(mClient.Handle(), true, "*IDN?\n", 0);
    write.Wait();
    EXPECT_EQ(ReadUntilQuiet(), kIdentity) << "the answer after the flood, whole and alone";
}

// Bulk-IN data no answer request asked for, a whole DEV_DEP_MSG_IN with
// EOM, is delivered like any other: the application reads it where it
// came, before the answer of a query still outstanding, and every query
// still gets its own answer.
struct Unasked {
    const char* name;
    uint32_t answerDelayMs;  // the query's answer is that late
    bool duringQuery;        // it comes while the query's answer is awaited
};

class AnsweringUnasked : public Field, public ::testing::WithParamInterface<Unasked> {};

TEST_P(AnsweringUnasked, TheApplicationReadsItAndEachQueryItsOwnAnswer)
{
    static constexpr char kUnasked[] = "unasked\n";
    const Unasked& c = GetParam();
    ASSERT_EQ(mRig.Plug().arrival, host::Arrival::Started);
    Open();
    ASSERT_TRUE(Identifies());
    mRig.Device().EditFaults([&c](usbsim::Faults& f) { f.answerDelayMs = c.answerDelayMs; });
    std::string got;
    if (!c.duringQuery) {
        mRig.Device().SendUnaskedAnswer(kUnasked);
        got += ReadUntilQuiet();
    }
    Pending write(mClient.Handle(), true, "*IDN?\n", 0);
    write.Wait();
    if (c.duringQuery) {
        SleepMs(c.answerDelayMs / 2);  // the answer request is out
        mRig.Device().SendUnaskedAnswer(kUnasked);
    }
    got += ReadUntilQuiet();
    EXPECT_EQ(got, std::string(kUnasked) + kIdentity);
    Pending again(mClient.Handle(), true, "*IDN?\n", 0);
    again.Wait();
    EXPECT_EQ(ReadUntilQuiet(), kIdentity);
}

INSTANTIATE_TEST_SUITE_P(Instruments, AnsweringUnasked,
                         ::testing::Values(Unasked{"WhileIdle", 0, false}, Unasked{"BeforeASlowAnswer", 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers that end in a header alone (TransferSize 0 with EOM): the whole
// answer of a query, or the last part of one in several. The read gets the
// payload (nothing of the empty part), the answer ends, and the next query
// gets its own answer. With one bulk-IN transfer, a held empty transfer the
// port never released would stop the port's receive side for good.
struct EmptyEnd {
    const char* name;
    std::function<void(usbsim::Faults&)> faults;
    const char* query;
    size_t blockBytes;  // of the sound answer, a block; 0: the identity
    bool emptyAnswer;   // the whole answer is the empty part
};

const EmptyEnd kEmptyEnds[] = {
    {"AnEmptyAnswer", [](usbsim::Faults& f) { f.emptyAnswers = 1; }, "*IDN?\n", 0, true},
    {"AnAnswerThatEndsInAnEmptyPart", [](usbsim::Faults& f) { f.endInEmptyPart = true; }, "*IDN?\n", 0, false},
    {"ABlockInPartsThatEndsInAnEmptyPart",
     [](usbsim::Faults& f) {
         f.endInEmptyPart = true;
         f.answerPartBytes = 500;
     },
     "DATA:BLOC? 3000\n", 3000, false},
};

class EndingEmpty : public Field, public ::testing::WithParamInterface<EmptyEnd> {};

TEST_P(EndingEmpty, TheReadGetsThePayloadAndTheNextQueryItsAnswer)
{
    const EmptyEnd& c = GetParam();
    ASSERT_EQ(mRig.Plug({{u"ReadBufferCount", 1}}).arrival, host::Arrival::Started);
    Open();
    const std::string expected = c.emptyAnswer ? "" : c.blockBytes != 0 ? BlockAnswer(c.blockBytes) : kIdentity;
    mRig.Device().EditFaults(c.faults);
    const size_t mark = mRig.Bus().Trace().Events().size();
    Pending write(mClient.Handle(), true, c.query, 0);
    write.Wait();
    EXPECT_EQ(ReadUntilQuiet(), expected);
    const std::vector<usbsim::UrbEvent> events = mRig.Bus().Trace().Events();
    EXPECT_EQ(AnswerTransfersOut(events), 1u) << "the one transfer is back in flight";
    EXPECT_EQ(EmptyEndsOnWire(events, mark), 1u);
    EXPECT_EQ(Aborts(events, mark), 0u) << "the answer ended";
    // The fault stays: the next answer ends the same way.
    Pending again(mClient.Handle(), true, "*IDN?\n", 0);
    again.Wait();
    EXPECT_EQ(ReadUntilQuiet(), kIdentity);
}

INSTANTIATE_TEST_SUITE_P(Instruments, EndingEmpty, ::testing::ValuesIn(kEmptyEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// A control request the instrument never answers: the start's capability
// request is given up after its time limit, and the start goes on or fails
// with its line; either way nothing hangs and a sound instrument works.
TEST_F(Field, AnInstrumentThatNeverAnswersAControlRequest)
{
    const usbsim::PluggedDevice plugged = mRig.Plug({}, {}, [](usbsim::Faults& f) {
        f.unansweredControl = std::vector<usbsim::RequestMatch>(8, usbsim::RequestMatch{0xA1, 7});
    });
    if (plugged.arrival == host::Arrival::Started) {
        Open();
        EXPECT_TRUE(Identifies());
        mClient.Close();
    } else {
        EXPECT_EQ(ErrorLines().size(), 1u);
    }
    mRig.Unplug();
    ASSERT_EQ(mRig.Plug().arrival, host::Arrival::Started);
    Open();
    EXPECT_TRUE(Identifies());
}

// Queries written back to back, faster than they are answered, with reads
// in between: every command goes out whole and in order, and every answer
// is read once, in order.
TEST_F(Field, BackToBackQueriesLoseNothing)
{
    constexpr int kQueries = 400;
    constexpr DWORD kQuietMs = 10000;  // the link may take its time-outs between commands
    ASSERT_EQ(mRig.Plug().arrival, host::Arrival::Started);
    Open();
    // No write time-out: a write ends only when its bytes are taken.
    ASSERT_TRUE(SetTimeouts(mClient.Handle(), usbsim::FirstBytesTimeouts(kWaitMs)));
    std::string written;
    std::string expected;
    std::string got;
    std::list<std::unique_ptr<Pending>> writes;
    for (int i = 1; i <= kQueries; i++) {
        char command[64];
        snprintf(command, sizeof command, "VOLT %dE-3;VOLT?\n", i);
        written += command;
        writes.push_back(std::make_unique<Pending>(mClient.Handle(), true, command, 0));
        char answer[32];
        snprintf(answer, sizeof answer, "%+.6E\n", i * 1e-3);
        expected += answer;
        if (i % 3 == 0) {
            Pending read(mClient.Handle(), false, std::string(), 1 + i % 50);
            read.Wait();
            got += read.Data();
        }
    }
    for (const auto& write : writes) {
        write->Wait();
        EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    }
    ASSERT_TRUE(SetTimeouts(mClient.Handle(), usbsim::FirstBytesTimeouts(kQuietMs)));
    got += ReadUntilQuiet();
    const std::string sent = CommandBytes(mRig.Bus().Trace().Events(), 0).all;
    EXPECT_EQ(sent, written) << "every command sent whole, in order";
    EXPECT_EQ(got, expected) << "every answer read once, in order";
}

}  // namespace
}  // namespace proof
