// Requests for the queue tests: each is sent to a test PDO, whose handler
// gives it to the test (to queue it, finish it, cancel it) as a bus driver
// would own it.
#pragma once

#include "host/io/host_io.h"
#include "platform/wdk.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sends a request whose packet the handler receives; the handler's
    // result is what the dispatch returns.
    std::unique_ptr<host::PendingRequest> Send(ULONG tag = 0);

    std::function<NTSTATUS(PIRP)> handler;

private:
    std::shared_ptr<host::TestPdo> mPdo;
    PDEVICE_OBJECT mDevice = nullptr;
};

// The tag a request was sent with (its control code).
ULONG TagOf(PIRP irp);
// Completes a request with status and no information.
void Finish(PIRP irp, NTSTATUS status);
