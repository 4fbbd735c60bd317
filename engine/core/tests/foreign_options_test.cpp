// Documents and option files in the current directory may come from someone
// else: their pipes, libraries, search-path changes and score generators are
// refused unless the run allows them, and a refusal fails the run before
// anything is opened or rendered.
#include "engine/core/corfile.h"
#include "engine/score/score.h"
#include "driver_fixture.h"

namespace {

using driver_test::DriverTest;
using driver_test::exists;
using driver_test::write_file;

const std::string kFixtureLibrary =
    std::string(QUAREL_BINARY_DIR) + "/fixtures/plugins/fixture_good.so";

std::string document(const std::string &options,
                     const std::string &score = "<QlScore>\ni1 0 0.01\n</QlScore>\n")
{
    std::string text = "<QuarelSynthesizer>\n";
    if (!options.empty())
        text += "<QlOptions>\n" + options + "\n</QlOptions>\n";
    return text + "<QlInstruments>\ninstr 1\nendin\n</QlInstruments>\n" + score +
           "</QuarelSynthesizer>\n";
}

class ForeignOptionsTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Each command leaves the marker "ran"; the output one also drains its input.
        script("out.sh", "touch ran\ncat >/dev/null\n");
        script("in.sh", "touch ran\n");
        script("gen.sh", "touch ran\necho 'i1 0 0.01' > \"$2\"\n");
        write_file("plain.qld", document(""));
    }
    void script(const char *name, const char *body)
    {
        std::string path = work + "/" + name;
        write_file(path, std::string("#!/bin/sh\n") + body);
        chmod(path.c_str(), 0755);
    }
    int compile_args(const std::vector<std::string> &args)
    {
        std::vector<char *> argv{const_cast<char *>("quarel")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        all.clear();
        errors.clear();
        return quarelCompile(q, static_cast<int>(argv.size()) - 1, argv.data());
    }
    // Ends the performance, so pipes are closed and their commands waited for.
    void finish() { quarelCleanup(q); }
};

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string::npos)
            space = line.size();
        if (space > start)
            out.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

TEST_F(ForeignOptionsTest, CommandsAndLibrariesOnlyFromTrustedSourcesOrWhenAllowed)
{
    struct Option {
        std::string line;
        // Whether the option took effect, looked at after the compile.
        std::function<bool(QUAREL *)> tookEffect;
    };
    auto marker = [](QUAREL *) { return exists("ran"); };
    auto loaded = [](QUAREL *e) {
        return quarelQueryGlobalVariable(e, "fixture_order") != nullptr;
    };
    const std::string dir = work + "/plugins";
    auto pluginDir = [dir](QUAREL *e) {
        const char *v = quarelGetEnv(e, "OPCODEDIR");
        return v && dir == v;
    };
    auto searchPath = [dir](QUAREL *e) {
        const char *v = quarelGetEnv(e, "SSDIR");
        return v && std::string(v).find(dir) != std::string::npos;
    };
    const Option options[] = {
        {"-o |./out.sh", marker},
        {"--output=|./out.sh", marker},
        {"-i |./in.sh", marker},
        {"-L |./in.sh", marker},
        {"--score-in=|./in.sh", marker},
        {"--opcode-lib=" + kFixtureLibrary, loaded},
        {"--env:OPCODEDIR=" + dir, pluginDir},
        {"--env:SSDIR+=" + dir, searchPath},
    };

    enum Source { Document, LocalFile, NestedFile, CommandLine, DocumentAllowed, HostAllowed };
    struct Row {
        Source source;
        bool works;
        const char *named;    // the source as the refusal names it
        const char *stopped;  // how the run ends then
    };
    const Row rows[] = {
        {Document, false, "from document piece.qld refused", "Reading QLD failed ... stopping"},
        {LocalFile, false, "from local option file .quarelrc refused",
         "Reading .quarelrc failed ... stopping"},
        {NestedFile, false, "from document piece.qld (in -@ file more.opt) refused",
         "Reading QLD failed ... stopping"},
        {CommandLine, true, nullptr, nullptr},
        {DocumentAllowed, true, nullptr, nullptr},
        {HostAllowed, true, nullptr, nullptr},
    };
    for (const Row &row : rows) {
        for (const Option &option : options) {
            SCOPED_TRACE(option.line + " / source " + std::to_string(row.source));
            unlink("ran");
            unlink(".quarelrc");
            unlink("test.wav");
            std::vector<std::string> args;
            switch (row.source) {
            case Document:
            case DocumentAllowed:
            case HostAllowed:
                write_file("piece.qld", document(option.line));
                if (row.source == DocumentAllowed)
                    args.push_back("--allow-commands");
                args.push_back("piece.qld");
                break;
            case NestedFile:
                write_file("more.opt", option.line + "\n");
                write_file("piece.qld", document("-@ more.opt"));
                args.push_back("piece.qld");
                break;
            case LocalFile:
                write_file(".quarelrc", option.line + "\n");
                args.push_back("plain.qld");
                break;
            case CommandLine:
                args = words(option.line);
                args.push_back("plain.qld");
                break;
            }
            ASSERT_EQ(quarelPreCompile(q), 0);
            if (row.source == HostAllowed) {
                int yes = 1;
                ASSERT_EQ(quarelSetConfigurationVariable(q, "allow_commands", &yes), 0);
            }
            int result = compile_args(args);
            bool effect = option.tookEffect(q);
            finish();
            effect = effect || option.tookEffect(q);
            EXPECT_EQ(effect, row.works) << all;
            if (row.works)
                continue;
            // Refused: the run fails, and the default output is never opened.
            EXPECT_EQ(result, -1) << all;
            std::string expected = option.line + " " + row.named;
            EXPECT_NE(errors.find(expected), std::string::npos) << errors;
            EXPECT_NE(errors.find("Give --allow-commands on the command line"), std::string::npos);
            EXPECT_TRUE(printed(row.stopped)) << all;
            EXPECT_FALSE(exists("test.wav"));
        }
    }
}

TEST_F(ForeignOptionsTest, OwnOptionFileInTheCurrentDirectoryIsTrusted)
{
    write_file(".quarelrc", "-o |./out.sh\n");
    set_env("HOME", work.c_str());
    EXPECT_EQ(compile_args({"plain.qld"}), 0) << all;
    finish();
    EXPECT_TRUE(exists("ran"));
    EXPECT_EQ(errors.find("refused"), std::string::npos) << errors;
}

// The switch itself is refused too; every refusal of the file is reported
// before the run fails, and nothing it names is run or written.
TEST_F(ForeignOptionsTest, EveryRefusalIsReportedThenTheRunFails)
{
    const char *lines = "--allow-commands\n-+allow_commands=1\n-+allow_commands\n"
                        "-o |./out.sh\n-m 3\n-o safe.wav\n--env:SFDIRX=elsewhere\n";
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local option file" : "document");
        unlink(".quarelrc");
        if (local)
            write_file(".quarelrc", lines);
        write_file("piece.qld", document(local ? "" : lines));
        EXPECT_EQ(compile_args({"piece.qld"}), -1) << all;
        EXPECT_EQ(q->allowCommands, 0);
        for (const char *refused : {"--allow-commands from", "-+allow_commands=1 from",
                                    "-+allow_commands from", "-o |./out.sh from"})
            EXPECT_NE(errors.find(refused), std::string::npos) << refused << "\n" << errors;
        finish();
        EXPECT_FALSE(exists("ran"));
        EXPECT_FALSE(exists("safe.wav"));
    }
}

TEST_F(ForeignOptionsTest, ScoreGeneratorRunsOnlyWhenAllowed)
{
    write_file("gen.qld",
               document("", "<QlScore bin=\"./gen.sh\">\nanything\n</QlScore>\n"));

    // Refused like a generator that failed: nothing renders, nothing runs.
    EXPECT_EQ(compile_args({"gen.qld"}), -1) << all;
    EXPECT_NE(errors.find("score generator \"./gen.sh\" from document gen.qld refused"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(printed("Reading QLD failed ... stopping"));
    EXPECT_FALSE(exists("ran"));
    finish();

    EXPECT_EQ(compile_args({"--allow-commands", "gen.qld"}), 0) << all;
    EXPECT_TRUE(exists("ran"));
    std::string generated = corfile_body(score_state(q)->sortedScoreText);
    EXPECT_NE(generated.find("\ni 1 0.000000"), std::string::npos) << generated;
    finish();
}

TEST_F(ForeignOptionsTest, HostSwitchAmongTheArgumentsOfAStringCompile)
{
    write_file(".quarelrc", "-o |./out.sh\n");
    char program[] = "quarel", allow[] = "--allow-commands";
    char *argv[] = {program, allow, nullptr};
    const char *orc = "instr 1\nendin\n";

    EXPECT_EQ(quarelCompileFromStrings(q, orc, "i1 0 0.01\n", 1, argv), -1) << all;
    finish();
    EXPECT_FALSE(exists("ran"));
    EXPECT_FALSE(exists("test.wav"));
    EXPECT_NE(errors.find("-o |./out.sh from local option file .quarelrc refused"),
              std::string::npos)
        << errors;

    ASSERT_EQ(quarelPreCompile(q), 0);
    EXPECT_EQ(quarelCompileFromStrings(q, orc, "i1 0 0.01\n", 2, argv), 0) << all;
    finish();
    EXPECT_TRUE(exists("ran"));
}

}  // namespace
