// The command's argument conventions, as a user meets them.
#include "tools/command_line.h"

#include <gtest/gtest.h>

namespace {

// One option of each kind: a value given once, a value that may repeat, and a flag, marked by a
// null value name. The order matters, since the error and help texts list the options in it.
const std::vector<tools::OptionSpec> kSpecs = {
    {"--pcap", "FILE", false, "trace"},
    {"--set", "NAME=VALUE", true, "one value"},
    {"--quiet", nullptr, false, "a flag"},
};

struct Case {
    const char* what;
    std::vector<std::string> args;
    bool ok;
    std::string error;  // a part of the error when !ok
};

TEST(CommandLine, ErrorsSayWhatWasWrongAndWhatIsAccepted)
{
    const Case cases[] = {
        {"separate value", {"--pcap", "a.pcap"}, true, ""},
        {"joined value", {"--pcap=a.pcap"}, true, ""},
        {"value holding '='", {"--set", "Name=1"}, true, ""},
        {"a repeatable option", {"--set=A=1", "--set", "B=2"}, true, ""},
        {"a flag", {"--quiet"}, true, ""},
        {"unknown",
         {"--pcapp", "x"},
         false,
         "unknown option \"--pcapp\" (accepted: --pcap, --set, --quiet, -h/--help)"},
        {"unknown, joined", {"--nope=1"}, false, "unknown option \"--nope\""},
        {"missing value", {"--pcap"}, false, "--pcap needs a value: --pcap FILE"},
        {"empty joined value", {"--pcap="}, false, "--pcap needs a value that is not empty"},
        {"empty separate value", {"--pcap", ""}, false, "--pcap needs a value that is not empty"},
        {"repeated", {"--pcap", "a", "--pcap=b"}, false, "--pcap is given twice (once is accepted)"},
        {"repeated flag", {"--quiet", "--quiet"}, false, "--quiet is given twice"},
        {"value to a flag", {"--quiet=yes"}, false, "--quiet takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tools::ParsedArgs parsed;
        std::string error;
        EXPECT_EQ(tools::ParseArgs(c.args, kSpecs, &parsed, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(CommandLine, ValuesOperandsAndTheEndOfOptions)
{
    tools::ParsedArgs parsed;
    std::string error;
    ASSERT_TRUE(tools::ParseArgs({"*IDN?", "--pcap=t.pcap", "--set", "A=1", "--set=B=2", "--", "--quiet", "-h"}, kSpecs,
                                 &parsed, &error))
        << error;
    EXPECT_FALSE(parsed.help) << "-h after \"--\" is an operand";
    EXPECT_EQ(parsed.Value("--pcap"), "t.pcap");
    EXPECT_EQ(parsed.values.at("--set"), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_FALSE(parsed.Has("--quiet"));
    EXPECT_EQ(parsed.operands, (std::vector<std::string>{"*IDN?", "--quiet", "-h"}));
    EXPECT_EQ(parsed.Value("--missing", "fallback"), "fallback");
}

TEST(CommandLine, HelpAnywhereWinsOverOtherErrors)
{
    // "--bogus" is unknown and the doubled "--pcap" is misused, yet both lists must parse. An
    // error found early may not be reported before the remaining arguments have been searched for
    // help.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"--pcap", "x", "--help"}, {"--bogus", "-h"}, {"--pcap", "--pcap", "-h"}}) {
        tools::ParsedArgs parsed;
        std::string error;
        EXPECT_TRUE(tools::ParseArgs(args, kSpecs, &parsed, &error)) << error;
        EXPECT_TRUE(parsed.help);
    }
}

TEST(CommandLine, HelpListsEveryOption)
{
    // The trailing "..." marks the repeatable option; a value name appears only where one is
    // taken.
    EXPECT_EQ(tools::OptionList(kSpecs), "[--pcap FILE] [--set NAME=VALUE]... [--quiet] [-h|--help]");
    const std::string help = tools::OptionHelp(kSpecs);
    // The descriptions line up after 24 characters: "  --pcap FILE" takes 13 and is padded with 11
    // spaces, "  --quiet" takes 9 and gets 15.
    for (const char* line : {"  --pcap FILE           trace\n", "  --quiet               a flag\n",
                             "  -h, --help            this text\n"}) {
        EXPECT_NE(help.find(line), std::string::npos) << help;
    }
}

}  // namespace
