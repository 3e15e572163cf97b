// What a serial client writes, on its way to the instrument through the
// bridge: whole command lines only, so that a line the client never finished
// can be dropped when it hangs up instead of being glued to the next client's
// command (the link keeps a partly staged command across closes). By default
// a client's line end (CR, LF or CR LF) becomes the instrument's terminator,
// as a terminal program sends CR where the instrument wants LF; the bytes of
// a definite-length block (IEEE 488.2 "#<digits><length>") and of an
// indefinite one ("#0", up to its LF) pass unchanged, and empty lines are
// dropped (an empty command would abort the answer the line before asked
// for). Pure logic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

// "LF", "CR", "CR LF" for messages.
std::string TerminatorName(const std::string& terminator);

class ClientLines {
public:
    // terminator: the bytes that end a command at the instrument ("\n",
    // "\r", "\r\n" or "\n\r"). mapLineEnds false: every byte passes as it
    // is and a line ends at the terminator's last byte.
    ClientLines(std::string terminator, bool mapLineEnds);

    // The client's next bytes; returns what is ready for the instrument:
    // every line finished so far, in order. A line longer than
    // kLongestHeldLine is passed on as it comes.
    std::string Feed(std::string_view bytes);

    // The client hung up, or flushed what it had not sent: the unfinished
    // line is dropped. Returns how many of its bytes were dropped (bytes of a
    // long line already passed on are not counted: they cannot be recalled).
    size_t DropUnfinished();

    size_t HeldBytes() const { return mLine.size(); }

    static constexpr size_t kLongestHeldLine = 16 * 1024 * 1024;

private:
    enum class State {
        Text,            // outside quotes and blocks
        Quoted,          // inside a string, mQuote its quote character
        Hash,            // after a '#' in text
        BlockDigits,     // reading the length's mDigitsLeft digits
        BlockData,       // mDataLeft bytes of a definite-length block
        IndefiniteData,  // "#0": everything up to the line's LF
    };

    void Take(char byte, std::string* ready);
    void LineEnd(std::string* ready);
    bool EndsLine(char byte) const;

    std::string mTerminator;
    bool mMap;
    State mState = State::Text;
    char mQuote = 0;
    size_t mDigitsLeft = 0;
    size_t mDataLeft = 0;
    bool mSkipLf = false;    // a CR just ended a line: the LF of its CR LF is the same line end
    bool mPassedOn = false;  // part of the current line went on already (it was too long)
    std::string mLine;       // the unfinished line
};

}  // namespace tools
