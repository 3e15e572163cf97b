/*
 * Sets up an empty port list and its free lock.
 */
#include "frame/tmc_driver.h"

TmcDriver* gDriver = nullptr;

TmcDriver::TmcDriver()
{
    KeInitializeSpinLock(&mPortListLock);
    InitializeListHead(&mPorts);
}

TmcDriver::~TmcDriver() = default;
