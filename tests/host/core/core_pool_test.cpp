// Pool accounting per tag, the pool type per kernel version, the free rules
// and fault injection.
#include "core_support.h"

#include <cstring>

namespace {

constexpr ULONG kTagA = host::PoolTag("tstA");
constexpr ULONG kTagB = host::PoolTag("tstB");

TEST(Pool, AccountsOutstandingBytesAndBlocksPerTag)
{
    void* a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    void* a2 = ExAllocatePoolWithTag(NonPagedPoolNx, 28, kTagA);
    void* b = ExAllocatePoolWithTag(PagedPool, 7, kTagB);
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(host::PoolUsageOf(kTagA).bytes, 128u);
    EXPECT_EQ(host::PoolUsageOf(kTagA).blocks, 2u);
    EXPECT_EQ(host::PoolUsageOf(kTagB).blocks, 1u);
    EXPECT_NE(host::LeakReport().find("tag 'tstA': 2 blocks, 128 bytes"), std::string::npos);
    ExFreePoolWithTag(a1, kTagA);
    ExFreePool(a2);
    ExFreePoolWithTag(b, kTagB);
    EXPECT_EQ(host::PoolUsageOf(kTagA).blocks, 0u);
    EXPECT_EQ(host::PoolUsageOf(kTagA).bytes, 0u);
    EXPECT_TRUE(host::PoolUsageByTag().empty());
    EXPECT_EQ(host::LeakReport().find("pool"), std::string::npos);
}

TEST(Pool, RecordsThePoolTypeOfEachBlock)
{
    void* plain = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    void* nx = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    POOL_TYPE type;
    ASSERT_TRUE(host::PoolBlockType(plain, &type));
    EXPECT_EQ(type, NonPagedPool);
    ASSERT_TRUE(host::PoolBlockType(nx, &type));
    EXPECT_EQ(type, NonPagedPoolNx);
    ExFreePool(plain);
    ExFreePool(nx);
    EXPECT_FALSE(host::PoolBlockType(nx, &type));
}

struct VersionCase {
    ULONG major;
    ULONG minor;
    ULONG build;
};

class OsVersion : public testing::TestWithParam<VersionCase> {
protected:
    void TearDown() override { host::SetOsVersion(10, 0); }
};

TEST_P(OsVersion, IsWhatRtlGetVersionAnswers)
{
    host::SetOsVersion(GetParam().major, GetParam().minor);
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, GetParam().major);
    EXPECT_EQ(info.dwMinorVersion, GetParam().minor);
    EXPECT_EQ(info.dwBuildNumber, GetParam().build);
    EXPECT_EQ(info.dwOSVersionInfoSize, sizeof info);
}

INSTANTIATE_TEST_SUITE_P(Versions, OsVersion,
                         testing::Values(VersionCase{6, 1, 7601}, VersionCase{6, 2, 9200}, VersionCase{6, 3, 9600},
                                         VersionCase{10, 0, 19045}));

TEST(OsVersion, TooSmallARecordIsRefused)
{
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info - 1;
    EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
}

TEST(PoolDeathTest, NonPagedPoolNxOnWindows7Stops)
{
    EXPECT_DEATH(
        {
            host::SetOsVersion(6, 1);
            ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
        },
        "NonPagedPoolNx before 6.2");
}

TEST(Pool, WrongTagAndDoubleFreeAreCaught)
{
    host::SetCaptureViolations(true);
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    ExFreePoolWithTag(block, kTagB);
    ExFreePoolWithTag(block, kTagA);
    int local;
    ExFreePool(&local);
    auto captured = host::TakeCapturedViolations();
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].rule, "pool freed with a wrong tag");
    EXPECT_EQ(captured[1].rule, "free of memory not from the pool");
    EXPECT_EQ(captured[2].rule, "free of memory not from the pool");
    EXPECT_EQ(host::PoolUsageOf(kTagA).blocks, 0u);
}

TEST(PoolDeathTest, PagedPoolAtDispatchLevelStops)
{
    EXPECT_DEATH(AtDispatch([] { ExAllocatePoolWithTag(PagedPool, 8, kTagA); }), "IRQL too high");
}

// ---------------------------------------------------------------- fault injection

struct FaultCase {
    const char* name;
    host::FaultPlan plan;
    std::vector<ULONG> tags;          // one allocation per entry
    std::vector<bool> expectFailure;  // per allocation
};

class PoolFault : public testing::TestWithParam<FaultCase> {};

TEST_P(PoolFault, FailsTheCallsThePlanNames)
{
    host::AddFault(GetParam().plan);
    const auto& tags = GetParam().tags;
    for (size_t i = 0; i < tags.size(); i++) {
        void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, tags[i]);
        EXPECT_EQ(block == nullptr, bool(GetParam().expectFailure[i])) << "allocation " << i + 1;
        if (block != nullptr) {
            ExFreePool(block);
        }
    }
    EXPECT_EQ(host::CallCount("ExAllocatePoolWithTag"), tags.size());
}

host::FaultPlan Plan(uint32_t nth, ULONG tag = 0, uint32_t count = 1)
{
    host::FaultPlan plan;
    plan.service = "ExAllocatePoolWithTag";
    plan.nth = nth;
    plan.tag = tag;
    plan.count = count;
    return plan;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PoolFault,
    testing::Values(
        FaultCase{"third_call", Plan(3), {kTagA, kTagA, kTagA, kTagA}, {false, false, true, false}},
        FaultCase{"second_and_third", Plan(2, 0, 2), {kTagA, kTagA, kTagA, kTagA}, {false, true, true, false}},
        FaultCase{"every_call", Plan(0), {kTagA, kTagB}, {true, true}},
        FaultCase{"every_call_of_a_tag", Plan(0, kTagB), {kTagA, kTagB, kTagA, kTagB}, {false, true, false, true}},
        FaultCase{"second_call_of_a_tag", Plan(2, kTagB), {kTagB, kTagA, kTagB, kTagB}, {false, false, true, false}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(Fault, GivesThePlansStatusOrTheServicesOwn)
{
    host::FaultPlan plan;
    plan.service = "PsCreateSystemThread";
    plan.nth = 1;
    host::AddFault(plan);
    plan.nth = 2;
    plan.status = STATUS_NO_MEMORY;
    host::AddFault(plan);
    HANDLE handle;
    auto body = [](PVOID) {};
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, nullptr),
              STATUS_NO_MEMORY);
    EXPECT_EQ(host::CallCount("PsCreateSystemThread"), 2u);
    host::ClearFaults();
    EXPECT_EQ(host::CallCount("PsCreateSystemThread"), 0u);
}

TEST(Fault, AnyServiceNameWorks)
{
    host::FaultPlan plan;
    plan.service = "SomeOtherService";
    plan.nth = 2;
    host::AddFault(plan);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_FALSE(host::ShouldFail("SomeOtherService", &status));
    EXPECT_TRUE(host::ShouldFail("SomeOtherService", &status));
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(host::ShouldFail("SomeOtherService", &status));
}

// Calls are counted by the service's name, not by where the caller keeps it:
// one buffer holding two names in turn counts each, with and without a plan.
TEST(Fault, CountsByTheNamesTextWhereverItIsKept)
{
    host::ClearFaults();
    char name[] = "ServiceOne";
    EXPECT_FALSE(host::ShouldFail(name));
    memcpy(name, "ServiceTwo", sizeof name);
    EXPECT_FALSE(host::ShouldFail(name));
    EXPECT_FALSE(host::ShouldFail(name));
    EXPECT_EQ(host::CallCount("ServiceOne"), 1u);
    EXPECT_EQ(host::CallCount("ServiceTwo"), 2u);

    host::FaultPlan plan;
    plan.service = "ServiceOne";
    plan.nth = 0;
    host::AddFault(plan);
    EXPECT_FALSE(host::ShouldFail(name));
    memcpy(name, "ServiceOne", sizeof name);
    EXPECT_TRUE(host::ShouldFail(name));
    EXPECT_EQ(host::CallCount("ServiceOne"), 2u);
    EXPECT_EQ(host::CallCount("ServiceTwo"), 3u);
    host::ClearFaults();
}

}  // namespace
