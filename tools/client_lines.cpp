#include "tools/client_lines.h"

namespace tools {

std::string TerminatorName(const std::string& terminator)
{
    std::string name;
    for (char c : terminator) {
        name += std::string(name.empty() ? "" : " ") + (c == '\n' ? "LF" : c == '\r' ? "CR" : "?");
    }
    return name;
}

ClientLines::ClientLines(std::string terminator, bool mapLineEnds)
    : mTerminator(std::move(terminator)), mMap(mapLineEnds)
{}

std::string ClientLines::Feed(std::string_view bytes)
{
    std::string ready;
    for (char byte : bytes) {
        Take(byte, &ready);
        if (mLine.size() >= kLongestHeldLine) {
            ready += mLine;
            mLine.clear();
            mPassedOn = true;
        }
    }
    return ready;
}

size_t ClientLines::DropUnfinished()
{
    const size_t dropped = mLine.size();
    mLine.clear();
    mState = State::Text;
    mSkipLf = false;
    mPassedOn = false;
    return dropped;
}

bool ClientLines::EndsLine(char byte) const
{
    if (mState == State::BlockData || (mState == State::BlockDigits && byte >= '0' && byte <= '9')) {
        return false;
    }
    if (mState == State::IndefiniteData) {
        return byte == '\n';
    }
    return mMap ? byte == '\r' || byte == '\n' : byte == mTerminator.back();
}

void ClientLines::LineEnd(std::string* ready)
{
    if (mMap && mLine.empty() && !mPassedOn) {
        return;  // an empty line: nothing to send
    }
    *ready += mLine;
    if (mMap) {
        *ready += mTerminator;
    }
    mLine.clear();
    mPassedOn = false;
    mState = State::Text;
}

void ClientLines::Take(char byte, std::string* ready)
{
    const bool skipLf = mSkipLf;
    mSkipLf = false;
    if (EndsLine(byte)) {
        if (!mMap) {
            mLine += byte;
        } else if (byte == '\n' && skipLf) {
            return;
        }
        mSkipLf = mMap && byte == '\r';
        LineEnd(ready);
        return;
    }
    switch (mState) {
    case State::BlockDigits:
        if (byte >= '0' && byte <= '9') {
            mLine += byte;
            mDataLeft = mDataLeft * 10 + size_t(byte - '0');
            if (--mDigitsLeft == 0) {
                mState = mDataLeft > 0 ? State::BlockData : State::Text;
            }
            return;
        }
        mState = State::Text;  // no block after all: the byte is text
        break;
    case State::BlockData:
        mLine += byte;
        if (--mDataLeft == 0) {
            mState = State::Text;
        }
        return;
    case State::IndefiniteData: mLine += byte; return;
    case State::Hash:
        if (byte == '0') {
            mLine += byte;
            mState = State::IndefiniteData;
            return;
        }
        if (byte >= '1' && byte <= '9') {
            mLine += byte;
            mDigitsLeft = size_t(byte - '0');
            mDataLeft = 0;
            mState = State::BlockDigits;
            return;
        }
        mState = State::Text;  // "#H1F" and the like: text
        break;
    case State::Quoted:
        mLine += byte;
        if (byte == mQuote) {
            mState = State::Text;
        }
        return;
    case State::Text: break;
    }
    mLine += byte;
    if (byte == '"' || byte == '\'') {
        mQuote = byte;
        mState = State::Quoted;
    } else if (byte == '#') {
        mState = State::Hash;
    }
}

}  // namespace tools
