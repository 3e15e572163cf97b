// Holds a spin lock for a scope, with Unlock/Relock for the stretches that
// must run without it (completing a request). Both buses guard their ports
// with one.
#pragma once

#include "platform/wdk.h"

namespace usbsim {

class SpinGuard {
public:
    explicit SpinGuard(KSPIN_LOCK& lock) : mLock(lock), mIrql(KeAcquireSpinLockRaiseToDpc(&lock)) {}
    ~SpinGuard() { Unlock(); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
    void Unlock()
    {
        if (mHeld) {
            mHeld = false;
            KeReleaseSpinLock(&mLock, mIrql);
        }
    }
    void Relock()
    {
        if (!mHeld) {
            mIrql = KeAcquireSpinLockRaiseToDpc(&mLock);
            mHeld = true;
        }
    }

private:
    KSPIN_LOCK& mLock;
    KIRQL mIrql;
    bool mHeld = true;
};

}  // namespace usbsim
