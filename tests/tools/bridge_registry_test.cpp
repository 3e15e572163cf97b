// The bridges' registration files and links: written whole, read back,
// stale ones recognised, and the folder refused when it is not the user's.
#include "tools/bridge_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() / ("zorv-registry-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr) {
            kept = runtime;
        }
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        kept ? setenv("XDG_RUNTIME_DIR", kept->c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::optional<std::string> kept;
};

TEST_F(Registry, RecordsOfLiveBridgesAreListedAndStaleOnesRemoved)
{
    std::string folder, error;
    ASSERT_TRUE(tools::RuntimeDirectory(&folder, &error)) << error;
    EXPECT_EQ(folder, (dir / "zorvport").string());
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    tools::BridgeRecord me{
        getpid(),        tools::ProcessStartTime(getpid()), "USB\\VID_5A56&PID_0488\\ZS000001", "COM3", "/dev/pts/7",
        folder + "/COM3"};
    ASSERT_NE(me.startTime, 0u);
    {
        tools::Registration registration(folder);
        ASSERT_TRUE(registration.Write(me, &error)) << error;
        // A bridge that ended, and a pid now another process's (its start differs).
        std::ofstream(folder + "/bridge-999999999")
            << tools::FormatRecord({999999999, 5, "x", "COM4", "/dev/pts/8", "l"});
        tools::BridgeRecord reused = me;
        reused.pid = getppid();
        reused.startTime = 1;
        std::ofstream(folder + "/bridge-" + std::to_string(reused.pid)) << tools::FormatRecord(reused);
        std::ofstream(folder + "/bridge-junk") << "not a record";

        const std::vector<tools::BridgeRecord> live = tools::LiveBridges(folder);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(tools::FormatRecord(live[0]), tools::FormatRecord(me));
        EXPECT_FALSE(std::filesystem::exists(folder + "/bridge-999999999")) << "a stale file goes";
        EXPECT_FALSE(std::filesystem::exists(folder + "/bridge-" + std::to_string(reused.pid)));
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/bridge-" + std::to_string(getpid()))) << "removed at the end";
}

TEST_F(Registry, AFolderThatIsNotTheUsersOwnIsRefused)
{
    std::string folder, error;
    std::filesystem::create_directory_symlink("/tmp", dir / "zorvport");
    EXPECT_FALSE(tools::RuntimeDirectory(&folder, &error)) << "a planted symlink";
    EXPECT_NE(error.find("not a directory of this user's"), std::string::npos) << error;
    std::filesystem::remove(dir / "zorvport");
    std::filesystem::create_directory(dir / "zorvport");
    chmod((dir / "zorvport").c_str(), 0777);
    EXPECT_FALSE(tools::RuntimeDirectory(&folder, &error)) << "writable by others";
}

TEST_F(Registry, ALinkIsReplacedWithoutBeingFollowedAndAFileIsLeftAlone)
{
    const std::string link = (dir / "tty").string(), victim = (dir / "victim").string();
    std::ofstream(victim) << "kept";
    std::filesystem::create_symlink(victim, link);
    std::string error;
    ASSERT_TRUE(tools::PointLink(link, "/dev/pts/9", false, &error)) << error;
    EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/9");
    std::ifstream file(victim);
    std::string text;
    file >> text;
    EXPECT_EQ(text, "kept") << "the old link's target is untouched";

    tools::RemoveLinkTo(link, "/dev/pts/8");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "a link taken over by another bridge stays";
    tools::RemoveLinkTo(link, "/dev/pts/9");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

    std::ofstream(link) << "a file";
    EXPECT_FALSE(tools::PointLink(link, "/dev/pts/9", true, &error));
    EXPECT_NE(error.find("exists and is no symlink"), std::string::npos) << error;
}

TEST(BridgeRecord, FilesThatAreNoRecordAreRefused)
{
    EXPECT_FALSE(tools::ParseRecord("pid=abc\n"));
    EXPECT_FALSE(tools::ParseRecord("tty=/dev/pts/1\n")) << "no pid";
    EXPECT_FALSE(tools::ParseRecord("no equals sign\n"));
    const auto record = tools::ParseRecord("pid=12\nstart=34\nport=COM3\ntty=\nlink=/x\n");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, 12);
    EXPECT_EQ(record->tty, "") << "the instrument is away";
}

}  // namespace
