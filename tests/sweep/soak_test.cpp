// The soak: a seeded random mix of writes, reads, cancels, purges and
// unplug/re-plug cycles on a static port held open, for a stretch of
// virtual time. It runs in rounds; each round ends quiet (every request
// finished, every answer read), and then the bytes are accounted for
// against the bus's own record of the round:
//  - the answer bytes the instrument delivered on bulk IN reach the reads,
//    in order, none twice; bytes may be missing only when a purge or an
//    unplug took them, and everything delivered after the round's last such
//    event is read whole (a read cancelled by its owner reports the bytes it
//    holds, so a cancel loses none);
//  - the command bytes that went out on bulk OUT are the written bytes in
//    order, none twice; a write cancelled, timed out or cut off by an
//    unplug or a purge may have sent only a prefix, and every write after
//    the last such event goes out whole;
//  - every request completes exactly once (the host checks the second
//    completion; a request never completed hangs the round), and nothing
//    is left at unload.
// The generator is seeded from the host's seed: ZORV_SEED repeats a run's
// choices (the host's threads may still interleave differently).
// ZORV_SOAK_MS sets the virtual time (default half a minute, which keeps the
// suite fast; ZORV_SOAK_MS=600000 is the long run); ZORV_SOAK_TRACE prints
// every step, and a failing round's request blocks.
#include "tests/sweep/rig.h"

#include "usbsim/tmc_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <random>

namespace proof {
namespace {

using ::testing::IsEmpty;

constexpr uint64_t kDefaultSoakMs = 30000;
constexpr ULONG kReadWaitMs = 60;     // a read returns what came, or nothing after this
constexpr ULONG kWriteLimitMs = 800;  // a write that cannot go out ends after this
constexpr DWORD kQuietMs = 2000;      // no answer byte for this long: the round is quiet

bool IsSubsequence(const std::string& part, const std::string& whole)
{
    size_t at = 0;
    for (char c : part) {
        at = whole.find(c, at);
        if (at == std::string::npos) {
            return false;
        }
        at++;
    }
    return true;
}

// How many bytes two streams agree on from the start.
size_t CommonPrefix(const std::string& a, const std::string& b)
{
    return size_t(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin());
}

// Bytes [from, to) of a stream, printable, for a failure's message.
std::string Printable(const std::string& bytes, size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to && i < bytes.size(); i++) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += char(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

// The last bytes of a stream.
std::string Tail(const std::string& bytes, size_t count = 160)
{
    const size_t from = bytes.size() > count ? bytes.size() - count : 0;
    return "\"" + Printable(bytes, from, bytes.size()) + "\" (" + std::to_string(bytes.size()) + " bytes)";
}

// The bytes on either side of byte at.
std::string Around(const std::string& bytes, size_t at, size_t count = 40)
{
    const size_t from = at > count ? at - count : 0;
    return "byte " + std::to_string(at) + " of " + std::to_string(bytes.size()) + ": \"" + Printable(bytes, from, at) +
           "\" | \"" + Printable(bytes, at, at + count) + "\"";
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::SetCaptureViolations(true);
        mRandom.seed(host::Seed());
        const char* ms = std::getenv("ZORV_SOAK_MS");
        mBudgetMs = ms != nullptr ? std::strtoull(ms, nullptr, 0) : kDefaultSoakMs;
        mTrace = std::getenv("ZORV_SOAK_TRACE") != nullptr;
    }
    void TearDown() override { host::SetCaptureViolations(false); }

    uint32_t Pick(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(mRandom); }

    void Plug()
    {
        ASSERT_EQ(mRig.Plug({{u"StaticDeviceObject", 1}}).arrival, host::Arrival::Started);
        mPlugged = true;
    }
    // Reads return at their first bytes, or (mFillReads) wait to be filled
    // until their total time-out, holding what came meanwhile, where a
    // cancel finds them.
    void SetTimeouts()
    {
        COMMTIMEOUTS timeouts = usbsim::FirstBytesTimeouts(kReadWaitMs);
        if (mFillReads) {
            timeouts = {};
            timeouts.ReadTotalTimeoutConstant = kReadWaitMs;
        }
        timeouts.WriteTotalTimeoutConstant = kWriteLimitMs;
        ASSERT_TRUE(proof::SetTimeouts(mClient.Handle(), timeouts));
    }

    // A command with an answer of its own: a level nobody set before, the
    // identity, or a binary block of some kilobytes.
    std::string Command()
    {
        switch (Pick(8)) {
        case 0: return "*IDN?\n";
        case 1: return "DATA:BLOC? " + std::to_string(1 + Pick(6000)) + "\n";
        default: {
            char text[64];
            snprintf(text, sizeof text, "VOLT %uE-3;VOLT?\n", unsigned(++mLevel % 1000000));
            return text;
        }
        }
    }

    void Harvest(Pending& request)
    {
        char text[64];
        snprintf(text, sizeof text, "status 0x%08x, %zu bytes", unsigned(request.Status()), size_t(request.Moved()));
        Note(request.write() ? "write done" : "read done", text);
        if (request.write()) {
            if (request.Status() != STATUS_SUCCESS || request.cancelledByOwner) {
                NoteWriteLoss();
            }
        } else {
            mRead += request.Data();
            // Cancelled with bytes it held (a purge's or an unplug's cancel):
            // the caller's buffer gets none of them.
            if (request.Status() < 0 && request.Moved() != 0) {
                mReadLoss = NowMs();
            }
        }
    }
    // Written bytes are noted in the order the writes were issued, which is
    // the order the port queues them in.
    void Write(std::string bytes)
    {
        mWritten += bytes;
        mWrittenAfterLoss += bytes;
        Note("write", Tail(bytes));
        mInFlight.push_back(std::make_unique<Pending>(mClient.Handle(), true, std::move(bytes), 0));
    }
    void NoteWriteLoss()
    {
        mWriteLoss = NowMs();
        mWrittenAfterLoss.clear();
    }

    // Reads are taken in the order they were issued, which is the order the
    // port fills them: a read seen done before an earlier one (its event
    // may be signalled first) waits for it.
    void HarvestDone(bool waitAll)
    {
        bool earlierReadPending = false;
        for (auto it = mInFlight.begin(); it != mInFlight.end();) {
            Pending& request = **it;
            if (waitAll) {
                request.Wait();
            }
            const bool inOrder = request.write() || !earlierReadPending;
            if (request.Done() && inOrder) {
                request.Wait();
                Harvest(request);
                it = mInFlight.erase(it);
                continue;
            }
            earlierReadPending = earlierReadPending || !request.write();
            ++it;
        }
    }

    void Note(const char* what, const std::string& detail = {})
    {
        if (mTrace) {
            printf("  %6llu ms %s %s\n", (unsigned long long)NowMs(), what, detail.c_str());
        }
    }

    void Step()
    {
        const uint32_t choice = Pick(100);
        if (choice < 25) {
            Write(Command());
        } else if (choice < 55) {
            const uint32_t length = 1 + Pick(4096);
            Note("read", std::to_string(length));
            mInFlight.push_back(std::make_unique<Pending>(mClient.Handle(), false, std::string(), length));
        } else if (choice < 62 && !mInFlight.empty()) {
            auto it = mInFlight.begin();
            std::advance(it, Pick(uint32_t(mInFlight.size())));
            if ((*it)->write()) {
                NoteWriteLoss();
            }
            Note("cancel", (*it)->write() ? "write" : "read");
            (*it)->Cancel();
        } else if (choice < 66) {
            const DWORD masks[] = {PURGE_RXCLEAR, PURGE_TXCLEAR, PURGE_RXABORT | PURGE_RXCLEAR,
                                   PURGE_TXABORT | PURGE_TXCLEAR, PURGE_RXABORT | PURGE_TXABORT};
            const DWORD mask = masks[Pick(std::size(masks))];
            const uint64_t now = NowMs();
            if (mask & (PURGE_RXCLEAR | PURGE_RXABORT)) {
                mReadLoss = now;
            }
            if (mask & (PURGE_TXCLEAR | PURGE_TXABORT)) {
                NoteWriteLoss();
            }
            Note("purge", std::to_string(mask));
            (void)PurgeComm(mClient.Handle(), mask);
        } else if (choice < 68) {
            if (mPlugged) {
                mReadLoss = NowMs();
                NoteWriteLoss();
                Note("unplug");
                mRig.Unplug();
                mPlugged = false;
                mUnplugs++;
            } else {
                Note("plug");
                Plug();
            }
        } else {
            SleepMs(Pick(40));
        }
        HarvestDone(false);
    }

    // Everything finishes and every answer is read; a command cut short
    // is ended so that the next round starts with nothing staged.
    void Quiesce()
    {
        if (!mPlugged) {
            Note("plug");
            Plug();
        }
        HarvestDone(true);
        if (mWriteLoss) {
            Write("\n");
            HarvestDone(true);
        }
        // The flush ends once the link has sent everything (or after its
        // own bound of five seconds).
        const uint64_t flushStart = NowMs();
        const BOOL flushed = FlushFileBuffers(mClient.Handle());
        Note("flushed", std::to_string(flushed) + " after " + std::to_string(NowMs() - flushStart) + " ms");
        // Quiet means nothing for longer than the link's own waits (an
        // answer's rest may follow an abort's half-second wait).
        ASSERT_TRUE(proof::SetTimeouts(mClient.Handle(), usbsim::FirstBytesTimeouts(kQuietMs)));
        for (;;) {
            Pending read(mClient.Handle(), false, std::string(), 65536);
            read.Wait();
            Harvest(read);
            if (read.Moved() == 0) {
                break;
            }
        }
        SetTimeouts();
    }

    // ZORV_SOAK_TRACE: the round's request blocks, when it failed.
    void DumpTrace(const std::vector<usbsim::UrbEvent>& events, size_t from) const
    {
        for (size_t i = from; mTrace && i < events.size(); i++) {
            const usbsim::UrbEvent& e = events[i];
            printf("  %6lld ms urb %llu %s fn %04x ep %02x len %u irp 0x%08x usbd 0x%08x data %zu\n",
                   (long long)(e.time / 10000), (unsigned long long)e.id,
                   e.stage == usbsim::UrbStage::Submitted ? "sub " : "done", e.function, e.endpoint, unsigned(e.length),
                   unsigned(e.irpStatus), unsigned(e.urbStatus), e.data.size());
            if (e.endpoint == kBulkIn && e.data.size() > kHeaderBytes && e.data.size() < 64) {
                printf("           %s\n", Tail(std::string(e.data.begin() + kHeaderBytes, e.data.end())).c_str());
            }
        }
    }

    void CheckRound(size_t traceMark, int64_t roundStart, uint64_t round)
    {
        const std::vector<usbsim::UrbEvent> events = mRig.Bus().Trace().Events();
        const auto since = [](const std::optional<uint64_t>& ms, int64_t start) {
            return ms ? int64_t(*ms) * 10000 : start;
        };
        const WireBytes answers = AnswerBytes(events, traceMark, since(mReadLoss, roundStart));
        const WireBytes commands = CommandBytes(events, traceMark, since(mWriteLoss, roundStart));
        const std::string where =
            "round " + std::to_string(round) + " (ZORV_SEED=" + std::to_string(host::Seed()) + ")";
        if (!mReadLoss) {
            EXPECT_EQ(mRead, answers.all) << where << ": every answer byte read, in order";
        } else {
            const size_t agreed = CommonPrefix(mRead, answers.all);
            EXPECT_TRUE(IsSubsequence(mRead, answers.all))
                << where
                << ": a read byte never delivered, or out of order: the streams first differ (by a loss or by the "
                   "fault) at read "
                << Around(mRead, agreed) << ", delivered " << Around(answers.all, agreed) << "; read " << Tail(mRead)
                << ", delivered " << Tail(answers.all);
            EXPECT_TRUE(EndsWith(mRead, answers.after))
                << where << ": an answer after the last loss not read whole: read " << Tail(mRead)
                << ", delivered after the loss " << Tail(answers.after);
        }
        if (!mWriteLoss) {
            EXPECT_EQ(commands.all, mWritten) << where << ": every written byte sent, in order";

        } else {
            EXPECT_TRUE(IsSubsequence(commands.all, mWritten))
                << where << ": a sent byte never written, or out of order: sent " << Tail(commands.all, 400)
                << ", written " << Tail(mWritten, 400);
            EXPECT_TRUE(EndsWith(commands.all, mWrittenAfterLoss))
                << where << ": a write after the last loss not sent whole: sent " << Tail(commands.all)
                << ", written after the loss " << Tail(mWrittenAfterLoss);
        }
        if (HasFailure()) {
            DumpTrace(mRig.Bus().Trace().Events(), mPreviousMark);
        }
    }

    Rig mRig;
    usbsim::ComClient mClient;
    std::mt19937_64 mRandom;
    uint64_t mBudgetMs = kDefaultSoakMs;
    bool mPlugged = false;
    bool mFillReads = false;
    bool mTrace = false;       // ZORV_SOAK_TRACE: every step printed
    size_t mPreviousMark = 0;  // where the round before began in the trace
    uint64_t mLevel = 0;
    uint64_t mUnplugs = 0;
    std::list<std::unique_ptr<Pending>> mInFlight;
    // This round's bytes and the times of its last losses (0: none).
    std::string mRead;
    std::string mWritten;
    std::string mWrittenAfterLoss;
    std::optional<uint64_t> mReadLoss;
    std::optional<uint64_t> mWriteLoss;
};

TEST_F(Soak, EveryByteAccountedForAcrossPurgesCancelsAndUnplugs)
{
    Plug();
    ASSERT_TRUE(OpenPort(mClient, FILE_FLAG_OVERLAPPED)) << mClient.LastError();
    SetTimeouts();
    const uint64_t end = NowMs() + mBudgetMs;
    uint64_t rounds = 0;
    uint64_t readBytes = 0;
    while (NowMs() < end && !HasFailure()) {
        const size_t traceMark = mRig.Bus().Trace().Events().size();
        const int64_t roundStart = host::Now();
        mRead.clear();
        mWritten.clear();
        mWrittenAfterLoss.clear();
        mReadLoss.reset();
        mWriteLoss.reset();
        mFillReads = Pick(2) == 0;
        SetTimeouts();
        for (uint32_t steps = 5 + Pick(30); steps > 0; steps--) {
            Step();
        }
        Quiesce();
        CheckRound(traceMark, roundStart, ++rounds);
        mPreviousMark = traceMark;
        readBytes += mRead.size();
    }
    mClient.Close();
    EXPECT_THAT(mRig.Finish(), IsEmpty());
    printf("[ soak     ] %llu rounds, %llu unplugs, %llu answer bytes read in %llu ms of virtual time\n",
           (unsigned long long)rounds, (unsigned long long)mUnplugs, (unsigned long long)readBytes,
           (unsigned long long)mBudgetMs);
}

}  // namespace
}  // namespace proof
