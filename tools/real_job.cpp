#include "tools/real_job.h"

#include "tools/answer_view.h"
#include "tools/usb_choice.h"
#include "usbsim/scpi_instrument.h"

#include <cstring>

namespace tools {

namespace {

// How long a query waits for its first bytes, and for each next ones.
constexpr unsigned kAnswerWaitMs = 10000;

bool Query(Session& session, const std::string& query, Answer* answer, std::FILE* out)
{
    std::fprintf(out, "> %s\n", query.c_str());
    std::string error;
    if (!session.Write(query + session.Terminator(), kAnswerWaitMs, &error)) {
        std::fprintf(out, "< (not sent: %s)\n", error.c_str());
        return false;
    }
    *answer = session.ReadAnswer(kAnswerWaitMs);
    return answer->complete;
}

bool QueryLine(Session& session, const std::string& query, std::FILE* out)
{
    Answer answer;
    const bool ok = Query(session, query, &answer, out);
    std::fprintf(out, "< %s\n", answer.bytes.empty() ? "(no answer)" : PrintableText(answer.bytes).c_str());
    return ok;
}

// A complete definite-length block passes; whether its data are the
// simulated instrument's pattern is said, so that a run against the test
// bed's virtual instrument shows every byte arrived as sent.
bool QueryBlock(Session& session, const std::string& query, std::FILE* out)
{
    Answer answer;
    const bool complete = Query(session, query, &answer, out);
    const std::optional<BlockAnswer> block = complete ? ParseBlock(answer.bytes) : std::nullopt;
    if (!block) {
        std::fprintf(out, "< %s: not a complete definite-length block\n",
                     answer.bytes.empty() ? "(no answer)" : PrintableText(answer.bytes, 80).c_str());
        return false;
    }
    const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(usbsim::TmcDeviceConfig{}.seed, block->dataBytes);
    const bool simulated = std::memcmp(answer.bytes.data() + block->headerBytes, pattern.data(), pattern.size()) == 0;
    std::fprintf(out, "< block header \"%s\", %zu data bytes, %zu bytes in all%s\n",
                 answer.bytes.substr(0, block->headerBytes).c_str(), block->dataBytes, answer.bytes.size(),
                 simulated ? ": the simulated instrument's pattern" : "");
    std::fprintf(out, "< %s\n", Throughput(answer.bytes.size(), answer.seconds).c_str());
    return true;
}

}  // namespace

bool RunRealJob(const RealJobOptions& options, std::FILE* out)
{
    Session session(out);
    InstrumentOptions instruments = options.instruments;
    std::string error;
    bool ok =
        ChooseUsbInstrument(options.usbChoice, &*instruments.usb, &error) && session.Start(instruments, "", &error);
    if (!ok) {
        std::fprintf(out, "%s\n", error.c_str());
    } else {
        ok = QueryLine(session, "*IDN?", out);
        if (!options.blockQuery.empty()) {
            ok = QueryBlock(session, options.blockQuery, out) && ok;
        }
        ok = QueryLine(session, "SYST:ERR?", out) && ok;
        session.PrintNewEvents();
    }
    ok = session.Finish() && ok;
    std::fprintf(out, "%s\n", ok ? "run: done" : "run: FAILED");
    return ok;
}

}  // namespace tools
