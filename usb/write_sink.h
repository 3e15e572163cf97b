// Where the OUT writer reports that it has room for transmit data.
#pragma once

class WriteSink {
public:
    // DISPATCH_LEVEL with linkLock held: must not block.
    virtual void NotifyWritable() = 0;

protected:
    ~WriteSink() = default;
};
