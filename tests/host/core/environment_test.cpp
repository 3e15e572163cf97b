// The host's options from the environment, which every program on the host
// (a test, the command, an outside program) gets from Initialize.
#include "host/core/host.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(HostEnvironment, SeedAndTickOverTheOptions)
{
    struct Case {
        std::map<std::string, std::string> environment;
        uint64_t seed;
        ULONG tick;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{}, 7, 10000, ""},
        {{{"ZORV_SEED", "1234"}}, 1234, 10000, ""},
        {{{"ZORV_SEED", "0x10"}, {"ZORV_TICK_100NS", "156250"}}, 16, 156250, ""},
        {{{"ZORV_SEED", ""}}, 7, 10000, ""},
        {{{"ZORV_TICK_100NS", "4294967295"}}, 7, 4294967295u, ""},
        {{{"ZORV_SEED", "12ab"}}, 7, 10000, "ZORV_SEED=12ab is not a number"},
        {{{"ZORV_SEED", "-1"}}, 7, 10000, "ZORV_SEED=-1 is not a number"},
        {{{"ZORV_SEED", "99999999999999999999"}}, 7, 10000, "ZORV_SEED=99999999999999999999 is not a number"},
        {{{"ZORV_TICK_100NS", "0"}}, 7, 10000, "ZORV_TICK_100NS=0: the tick takes 1 to 4294967295 units of 100 ns"},
        {{{"ZORV_TICK_100NS", "4294967296"}},
         7,
         10000,
         "ZORV_TICK_100NS=4294967296: the tick takes 1 to 4294967295 units of 100 ns"},
    };
    for (const Case& c : cases) {
        host::HostOptions options;
        options.seed = 7;
        const std::optional<std::string> error = host::ApplyEnvironment(&options, [&](const char* name) {
            const auto value = c.environment.find(name);
            return value == c.environment.end() ? nullptr : value->second.c_str();
        });
        const std::string label = c.environment.empty() ? "none" : c.environment.begin()->second;
        EXPECT_EQ(error.value_or(""), c.error) << label;
        if (c.error.empty()) {
            EXPECT_EQ(options.seed, c.seed) << label;
            EXPECT_EQ(options.tick100ns, c.tick) << label;
        }
    }
}

}  // namespace
