/*
 * Checks how plug-in libraries are found, opened, started and destroyed, and how built-in opcode
 * tables are registered. ModuleEngine supplies a pre-compiled engine that gathers its messages in
 * one string, and PluginDir a temporary directory with renamed copies of fixture libraries.
 * Libraries come in by directory scan, by path or from the command-line list; loading only records
 * a module, and its opcodes can be found once it has been started. Scans, command-line loads and
 * quarelInitModules run under apiGuard, so a fatal error comes back as a return value.
 */
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// QUAREL_BINARY_DIR has to be defined by the build; the fixture libraries are expected below it.
const fs::path kFixtures = fs::path(QUAREL_BINARY_DIR) / "fixtures" / "plugins";

// Returns a temporary string, so c_str() on the result is good only within the same full
// expression, as in the load calls below.
std::string fixture(const char *name) { return (kFixtures / (std::string(name) + ".so")).string(); }

// An engine past pre-compilation (no plug-in directory), with its messages
// collected.
struct ModuleEngine {
    std::string messages;
    // Made after messages and destroyed in the destructor body, so the string exists for anything
    // printed during shutdown. The engine keeps this object's address as host data, so the object
    // must not move.
    QUAREL *q = quarelCreate(this);

    // Joins all prints into one string and drops the attributes, so tests can compare the whole
    // output or the order of its parts. A single print is cut at 2047 characters.
    static void collect(QUAREL *q, int, const char *format, va_list args)
    {
        char buffer[2048];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        static_cast<ModuleEngine *>(quarelGetHostData(q))->messages += buffer;
    }

    ModuleEngine()
    {
        quarelSetMessageCallback(q, collect);
        // Row 0 of the registry is never found by name, as compilation's
        // main table would have it.
        OpcodeEntry head{};
        head.name = "";
        // EXPECT is used because googletest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(fs::is_regular_file(fixture("fixture_good")))
            << "fixture plug-ins are not built in " << kFixtures;
        std::string empty = (fs::temp_directory_path() / "quarel-no-plugins").string();
        fs::create_directories(empty);
        // Points pre-compilation at an empty directory so that it finds no plug-ins. The global
        // setting is not tied to this engine, so it is removed again right after the call.
        quarelSetGlobalEnv("OPCODEDIR", empty.c_str());
        EXPECT_EQ(0, quarelPreCompile(q));
        quarelSetGlobalEnv("OPCODEDIR", nullptr);
        // Needed only when pre-compilation left no table. The tests read 0 from find_opcode as
        // "not found", so no opcode they look for may sit in row 0.
        if (!q->opcodeEntries)
            EXPECT_EQ(0, quarelAppendOpcodes(q, &head, 1));
        // Drops what set-up left behind, so that tests can expect empty output and a null
        // loaderMessages. The pointer is cleared because the text is freed here.
        free(q->loaderMessages);
        q->loaderMessages = nullptr;
        messages.clear();
    }
    ~ModuleEngine() { quarelDestroy(q); }

    // Names come in list order, newest first: loading a.so and then b.so gives b.so, a.so.
    std::vector<std::string> modules() const
    {
        std::vector<std::string> names;
        for (PluginModule *m = q->pluginModules; m; m = m->next)
            names.push_back(m->fileName);
        return names;
    }
    // Sets the directory for this engine only, then scans; a fatal error during the scan becomes
    // the return value.
    int scan(const fs::path &dir)
    {
        quarelSetEnv(q, "OPCODEDIR", dir.c_str());
        return quarel::apiGuard(q, [&] { return quarelLoadModules(q); });
    }
};

// A fresh plug-in directory holding copies of fixtures under given names.
struct PluginDir {
    // Tag and process id keep tests, and test programs running side by side, out of each other's
    // directories.
    fs::path path;
    explicit PluginDir(const char *tag)
        : path(fs::temp_directory_path() / ("quarel-plugins-" + std::string(tag) + "-" +
                                             std::to_string(getpid())))
    {
        // A process id can be reused, and copy_file throws if the target exists, so leftovers are
        // removed first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // Where a test declares its engine first, this runs before the engine is destroyed. On POSIX
    // systems a mapped library stays usable after its file name is gone.
    ~PluginDir() { fs::remove_all(path); }
    // Each copy is a file of its own, so the dynamic linker treats copies of one fixture as
    // different libraries. Returns the full path of the copy.
    std::string add(const char *fixtureName, const std::string &as)
    {
        fs::copy_file(fixture(fixtureName), path / as);
        return (path / as).string();
    }
};

TEST(PluginLoader, DirectoryScanTakesOnlyPluginNames)
{
    ModuleEngine e;
    PluginDir d("names");
    // Refused are a leading underscore, another extension, a bare extension without a name, and
    // anything after the extension.
    for (const char *skipped : {"_x.so", "x.txt", ".so", "x.so.1"})
        d.add("fixture_good", skipped);
    // The extension is matched without regard to case.
    d.add("fixture_good", "x.SO");
    d.add("fixture_good", "y.so");
    EXPECT_EQ(0, e.scan(d.path));
    auto names = e.modules();
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"x.SO", "y.so"}), names);
    EXPECT_EQ("", e.messages);
    EXPECT_EQ(nullptr, e.q->loaderMessages);
    EXPECT_EQ(-1, e.scan(d.path)) << "modules are loaded once";
}

TEST(PluginLoader, OmittedLibrariesAreWarnedAndSkipped)
{
    ModuleEngine e;
    PluginDir d("omit");
    d.add("fixture_good", "b.so");
    d.add("fixture_good", "c.so");
    // Names are given without the extension and separated by commas: b.so is left out, c.so stays,
    // and "a" matches no file. The variable belongs to the whole process, so it is unset before
    // any check.
    setenv("QL_OMIT_LIBS", "a,b", 1);
    int r = e.scan(d.path);
    unsetenv("QL_OMIT_LIBS");
    EXPECT_EQ(0, r);
    EXPECT_EQ(std::vector<std::string>{"c.so"}, e.modules());
    EXPECT_NE(std::string::npos, e.messages.find("WARNING: Library b.so omitted\n"));
}

TEST(PluginLoader, MissingDirectoryOnlyWarns)
{
    ModuleEngine e;
    // The scan still returns 0, so a missing directory does not stop the engine.
    EXPECT_EQ(0, e.scan("/nonexistent/quarel/plugins"));
    EXPECT_NE(std::string::npos,
              e.messages.find("Error opening plugin directory '/nonexistent/quarel/plugins': "));
    EXPECT_TRUE(e.modules().empty());
}

TEST(PluginLoader, VersionWordAndEntryPointsDecide)
{
    struct Case {
        const char *fixture;
        int messageLevel;
        bool loaded;
        const char *warning;  // null: nothing printed
    };
    // The four fixtures that load must print nothing. fixture_notplugin is refused at both levels;
    // bit 0x400 only decides whether the reason is shown. A refused library leaves no module
    // record.
    const Case cases[] = {
        {"fixture_good", 135, true, nullptr},
        {"fixture_noversion", 135, true, nullptr},
        {"fixture_noinfo", 135, true, nullptr},
        {"fixture_oldstyle", 135, true, nullptr},
        {"fixture_oldversion", 135, false,
         "WARNING: not loading 'fixture_oldversion.so' (incompatible with this version of "
         "Quarel (2.5/2.6)\n"},
        {"fixture_wrongfloat", 135, false,
         "WARNING: not loading 'fixture_wrongfloat.so' (uses incompatible floating point type)\n"},
        {"fixture_notplugin", 135, false, nullptr},
        {"fixture_notplugin", 135 | 0x400, false, "is not a Quarel plugin library\n"},
    };
    for (const Case &c : cases) {
        ModuleEngine e;
        quarelSetMessageLevel(e.q, c.messageLevel);
        int r = quarelLoadExternal(e.q, fixture(c.fixture).c_str());
        EXPECT_EQ(c.loaded ? 0 : -1, r) << c.fixture;
        EXPECT_EQ(c.loaded ? 1u : 0u, e.modules().size()) << c.fixture;
        if (c.warning)
            EXPECT_NE(std::string::npos, e.messages.find(c.warning)) << c.fixture << e.messages;
        else
            EXPECT_EQ("", e.messages) << c.fixture;
    }
}

TEST(PluginLoader, FailedPreInitialisationKeepsTheModule)
{
    struct Case {
        const char *fixture;
        int result;
        const char *printed;
    };
    // Unlike a refused library, one whose pre-initialisation fails stays in the module list. The
    // kind of failure shows in the result, -2 or QUAREL_MEMORY, and only the first fixture has a
    // reason printed after its name.
    const Case cases[] = {
        {"fixture_createfails", -2,
         "Error in pre-initialisation function of module 'fixture_createfails.so': fixture "
         "create failed\n"},
        {"fixture_createdies", -2,
         "Error in pre-initialisation function of module 'fixture_createdies.so'\n"},
        {"fixture_creatememory", QUAREL_MEMORY,
         "Error in pre-initialisation function of module 'fixture_creatememory.so'\n"},
    };
    for (const Case &c : cases) {
        ModuleEngine e;
        EXPECT_EQ(c.result, quarelLoadExternal(e.q, fixture(c.fixture).c_str())) << c.fixture;
        EXPECT_EQ(1u, e.modules().size()) << c.fixture;
        EXPECT_NE(std::string::npos, e.messages.find(c.printed)) << c.fixture << e.messages;
        // The load runs without apiGuard here, so the loader itself must contain the module's
        // error and leave no jump target, pending jump or foreign call depth behind.
        EXPECT_EQ(nullptr, e.q->errorJump) << c.fixture;
        EXPECT_EQ(0, e.q->pendingJump) << c.fixture;
        EXPECT_EQ(0, e.q->foreignCallDepth) << c.fixture;
    }
}

TEST(PluginLoader, ModuleCodeKeepsRunningAfterItsFatalError)
{
    ModuleEngine e;
    quarelLoadExternal(e.q, fixture("fixture_createdies").c_str());
    size_t died = e.messages.find("fixture create died\n");
    size_t wentOn = e.messages.find("fixture create went on\n");
    size_t reported = e.messages.find("Error in pre-initialisation");
    // Only the last position needs this check: npos is the largest size_t, so if either earlier
    // text were missing, one of the comparisons below would fail.
    ASSERT_NE(std::string::npos, reported);
    EXPECT_LT(died, wentOn);
    EXPECT_LT(wentOn, reported);
}

TEST(PluginLoader, ScanReportsFailedPreInitialisationAsError)
{
    ModuleEngine e;
    PluginDir d("fail");
    d.add("fixture_good", "a.so");
    d.add("fixture_createfails", "b.so");
    d.add("fixture_wrongfloat", "c.so");
    // The scan answers -1 where a direct load of the same fixture gives -2. Two records remain,
    // a.so and the failed b.so; c.so is refused and leaves none.
    EXPECT_EQ(-1, e.scan(d.path));
    EXPECT_EQ(2u, e.modules().size());
}

TEST(PluginLoader, UnopenableLibrariesWaitForOneWarning)
{
    ModuleEngine e;
    // Failures to open are collected in loaderMessages instead of being printed. Empty,
    // directory-like and null names give -1 as well.
    EXPECT_EQ(-1, quarelLoadExternal(e.q, "/nonexistent/one.so"));
    EXPECT_EQ(-1, quarelLoadExternal(e.q, "/nonexistent/two.so"));
    EXPECT_EQ(-1, quarelLoadExternal(e.q, ""));
    EXPECT_EQ(-1, quarelLoadExternal(e.q, "/nonexistent/"));
    EXPECT_EQ(-1, quarelLoadExternal(e.q, nullptr));
    EXPECT_EQ("", e.messages);
    ASSERT_NE(nullptr, e.q->loaderMessages);
    std::string text = e.q->loaderMessages;
    // The first entry has no "WARNING: " and the second has one, so printing the whole text as a
    // single warning puts the prefix on both lines.
    EXPECT_EQ(0u, text.find("could not open library '/nonexistent/one.so' ("));
    EXPECT_NE(std::string::npos, text.find(")\nWARNING: could not open library '/nonexistent/two.so' ("));
    free(e.q->loaderMessages);
    e.q->loaderMessages = nullptr;
}

TEST(PluginLoader, PreCompilationPrintsLoaderMessagesOnce)
{
    ModuleEngine e;
    PluginDir d("precompile");
    d.add("fixture_good", "good.so");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // scan opens it.
    std::ofstream(d.path / "broken.so") << "not a library";
    quarelSetGlobalEnv("OPCODEDIR", d.path.c_str());
    // Pre-compiles the engine a second time, now with plug-ins in the global directory. The broken
    // library is reported but does not make the call fail.
    int r = quarelPreCompile(e.q);
    quarelSetGlobalEnv("OPCODEDIR", nullptr);
    EXPECT_EQ(0, r);
    EXPECT_EQ(std::vector<std::string>{"good.so"}, e.modules());
    EXPECT_EQ(nullptr, e.q->loaderMessages);
    size_t first = e.messages.find("WARNING: could not open library '");
    ASSERT_NE(std::string::npos, first);
    // The phrase starts 9 characters into the first hit, so a search from 20 on can only find a
    // second report.
    EXPECT_EQ(std::string::npos, e.messages.find("could not open", first + 20));
}

TEST(PluginLoader, SameLibraryTwiceMakesOneRecord)
{
    ModuleEngine e;
    PluginDir d("twice");
    std::string path = d.add("fixture_good", "a.so");
    EXPECT_EQ(0, e.scan(d.path));
    // One byte more than the length, for the terminator that strcpy adds. The field belongs to the
    // engine, and quarelLoadExternals leaves it null after a successful load.
    e.q->commandLineLibraries = static_cast<char *>(mcalloc(e.q, path.size() + 1));
    std::strcpy(e.q->commandLineLibraries, path.c_str());
    // Naming a library the scan has already loaded is no error; it returns 0 and adds no record.
    EXPECT_EQ(0, quarel::apiGuard(e.q, [&] { return quarelLoadExternals(e.q); }));
    EXPECT_EQ(1u, e.modules().size());
}

TEST(PluginLoader, CommandLineListIsSortedAndDeduplicated)
{
    ModuleEngine e;
    PluginDir d("cmdline");
    std::string a = d.add("fixture_good", "a.so");
    std::string b = d.add("fixture_good", "b.so");
    // Gives b, a, b and an empty last item: loading sorts them to a, b, drops the repeat and
    // ignores the empty one.
    std::string list = b + "," + a + "," + b + ",";
    e.q->commandLineLibraries = static_cast<char *>(mcalloc(e.q, list.size() + 1));
    std::strcpy(e.q->commandLineLibraries, list.c_str());
    EXPECT_EQ(0, quarel::apiGuard(e.q, [&] { return quarelLoadExternals(e.q); }));
    EXPECT_EQ(nullptr, e.q->commandLineLibraries);
    // The module list is newest first, so it runs opposite to the load order in the printed text.
    EXPECT_EQ((std::vector<std::string>{"b.so", "a.so"}), e.modules());
    EXPECT_EQ("Loading command-line libraries:\n  " + a + "\n  " + b + "\n", e.messages);
}

TEST(PluginLoader, CommandLineModuleThatFailsIsFatal)
{
    ModuleEngine e;
    std::string path = fixture("fixture_createfails");
    e.q->commandLineLibraries = static_cast<char *>(mcalloc(e.q, path.size() + 1));
    std::strcpy(e.q->commandLineLibraries, path.c_str());
    // The same fixture loaded directly only returns -2; from the command line it ends the call
    // with a fatal error, which the guard reports as -1.
    EXPECT_EQ(-1, quarel::apiGuard(e.q, [&] { return quarelLoadExternals(e.q); }));
    EXPECT_NE(std::string::npos, e.messages.find(" *** error loading '" + path + "'"));
}

// Each is reported with its path and the reason, whatever the message
// level, and ends the call; nothing is left waiting for a later warning.
TEST(PluginLoader, CommandLineLibraryThatCannotBeLoadedIsFatal)
{
    PluginDir d("cmdfail");
    std::string text = (d.path / "text.so").string();
    std::ofstream(text) << "not a library";
    struct Case {
        std::string path;
        std::string reason;
    };
    // For libraries that cannot be opened the expected text stops after the repeated path, where
    // the dynamic linker's own wording begins.
    const Case cases[] = {
        {"/nonexistent/nosuch.so", "could not open library '/nonexistent/nosuch.so' (/nonexistent/nosuch.so: "},
        {"nosuch.so", "could not open library 'nosuch.so' (nosuch.so: "},
        {text, "could not open library '" + text + "' (" + text + ": "},
        {fixture("fixture_notplugin"),
         "'" + fixture("fixture_notplugin") + "' is not a Quarel plugin library\n"},
        {fixture("fixture_oldversion"),
         "not loading 'fixture_oldversion.so' (incompatible with this version of Quarel (2.5/2.6)\n"},
    };
    for (const Case &c : cases) {
        // Level 0 clears all message bits and 1023 sets the lowest ten, including the 0x400 that
        // matters for fixture_notplugin.
        for (int level : {0, 1023}) {
            ModuleEngine e;
            quarelSetMessageLevel(e.q, level);
            // The leading comma makes an empty first item, which must be skipped without an error.
            std::string list = "," + c.path;
            e.q->commandLineLibraries = static_cast<char *>(mcalloc(e.q, list.size() + 1));
            std::strcpy(e.q->commandLineLibraries, list.c_str());
            EXPECT_EQ(-1, quarel::apiGuard(e.q, [&] { return quarelLoadExternals(e.q); })) << c.path;
            size_t reason = e.messages.find(c.reason);
            size_t fatal = e.messages.find(" *** error loading '" + c.path + "'\n");
            EXPECT_NE(std::string::npos, reason) << c.path << " " << level << "\n" << e.messages;
            EXPECT_LT(reason, fatal) << c.path << "\n" << e.messages;
            // The reason belongs to the fatal error here, so it must neither carry the warning
            // prefix nor be kept in loaderMessages.
            EXPECT_EQ(std::string::npos, e.messages.find("WARNING")) << e.messages;
            EXPECT_EQ(nullptr, e.q->loaderMessages) << c.path;
            EXPECT_TRUE(e.modules().empty()) << c.path;
        }
    }
}

TEST(PluginLoader, StartedModulesRegisterTheirOpcodes)
{
    ModuleEngine e;
    ASSERT_EQ(0, quarelLoadExternal(e.q, fixture("fixture_good").c_str()));
    ASSERT_EQ(0, quarelLoadExternal(e.q, fixture("fixture_oldstyle").c_str()));
    // Loading alone registers nothing; the opcode appears after quarelInitModules.
    EXPECT_EQ(0, find_opcode(e.q, "fixop"));
    EXPECT_EQ(0, quarel::apiGuard(e.q, [&] { return quarelInitModules(e.q); }));
    for (const char *name : {"fixop", "fixold", "fixold2"})
        EXPECT_NE(0, find_opcode(e.q, name)) << name;
}

TEST(PluginLoader, StartFailures)
{
    ModuleEngine e;
    ASSERT_EQ(0, quarelLoadExternal(e.q, fixture("fixture_initfails").c_str()));
    ASSERT_EQ(0, quarelLoadExternal(e.q, fixture("fixture_good").c_str()));
    // One failing module makes the result -1, but the loop goes on to the others.
    EXPECT_EQ(-1, quarel::apiGuard(e.q, [&] { return quarelInitModules(e.q); }));
    EXPECT_NE(std::string::npos,
              e.messages.find("Error starting module 'fixture_initfails.so': fixture failed\n"));
    EXPECT_NE(0, find_opcode(e.q, "fixop")) << "the other module still starts";

    // Loaded and started at once, a module's fatal error stays its own.
    EXPECT_EQ(-2, quarelLoadAndInitModule(e.q, fixture("fixture_initdies").c_str()));
    EXPECT_EQ(nullptr, e.q->errorJump);
    EXPECT_EQ(0, e.q->pendingJump);
    // After the failed start the engine still loads and starts another module in one call.
    EXPECT_EQ(0, quarelLoadAndInitModule(e.q, fixture("fixture_oldstyle").c_str()));
    EXPECT_NE(0, find_opcode(e.q, "fixold"));
}

TEST(PluginLoader, DestroyedNewestFirstAndClosed)
{
    ModuleEngine e;
    PluginDir d("destroy");
    // Three copies of one fixture under different names give three separate modules.
    for (const char *n : {"m1.so", "m2.so", "m3.so"}) {
        ASSERT_EQ(0, quarelLoadExternal(e.q, d.add("fixture_good", n).c_str()));
    }
    ASSERT_EQ(0, quarelLoadExternal(e.q, d.add("fixture_destroyfails", "m4.so").c_str()));
    std::string m1 = (d.path / "m1.so").string();
    e.messages.clear();
    // m4.so fails to de-initialise, which makes the result -1, yet the older modules are still
    // destroyed and the list is emptied.
    EXPECT_EQ(-1, quarelDestroyModules(e.q));
    EXPECT_EQ(nullptr, e.q->pluginModules);
    EXPECT_EQ("fixture destroy 4\nError de-initialising module 'm4.so': fixture failed\n"
              "fixture destroy 3\nfixture destroy 2\nfixture destroy 1\n",
              e.messages);
    // RTLD_NOLOAD never loads anything; it gives a handle only if the library is still in memory,
    // so null shows that it was closed.
    EXPECT_EQ(nullptr, dlopen(m1.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "library still open";
    // With the list empty there is nothing left to do, so a repeated call succeeds.
    EXPECT_EQ(0, quarelDestroyModules(e.q));
}

TEST(PluginLoader, ResetDestroysModulesOfPreCompilation)
{
    ModuleEngine e;
    PluginDir d("reset");
    d.add("fixture_good", "r.so");
    quarelSetGlobalEnv("OPCODEDIR", d.path.c_str());
    // Loads r.so during a second pre-compilation, so the module is present before the reset.
    int r = quarelPreCompile(e.q);
    quarelSetGlobalEnv("OPCODEDIR", nullptr);
    ASSERT_EQ(0, r);
    ASSERT_EQ(1u, e.modules().size());
    e.messages.clear();
    quarelReset(e.q);
    EXPECT_EQ(nullptr, e.q->pluginModules);
    // The fixture's own text shows that the reset ran the module's destroy routine and did not
    // merely forget the record.
    EXPECT_EQ("fixture destroy 1\n", e.messages);
}

// Static collections.

OpcodeEntry staticRows[] = {
    {"fixstatic1", 8, 0, "i", "i", nullptr, nullptr, nullptr, nullptr, 0},
    {"fixstatic2", 8, 0, "k", "k", nullptr, nullptr, nullptr, nullptr, 0},
};
// A table routine hands out its rows through the pointer and returns their size in bytes, not
// their number: here twice sizeof(OpcodeEntry).
long two_rows(QUAREL *, OpcodeEntry **rows)
{
    *rows = staticRows;
    return sizeof staticRows;
}
long no_table(QUAREL *, OpcodeEntry **rows)
{
    *rows = nullptr;
    return 0;
}
long empty_table(QUAREL *, OpcodeEntry **rows)
{
    *rows = staticRows;
    return 0;
}
// A negative size must be refused even though the row pointer is valid.
long negative_size(QUAREL *, OpcodeEntry **rows)
{
    *rows = staticRows;
    return -1;
}

TEST(StaticModules, ListEntriesRegisterTheirRows)
{
    struct Case {
        std::vector<OpcodeTableRoutine> entries;
        int result;
    };
    // Each failing list has the bad routine first and two_rows behind it, so a missing fixstatic2
    // shows that registration stops at the first bad entry.
    const Case cases[] = {
        {{two_rows}, 0},
        {{no_table, two_rows}, -1},
        {{empty_table, two_rows}, -1},
        {{negative_size, two_rows}, -1},
    };
    for (const Case &c : cases) {
        ModuleEngine e;
        std::vector<OpcodeTableRoutine> list = c.entries;
        // The list has no count; a null entry marks its end.
        list.push_back(nullptr);
        EXPECT_EQ(c.result, quarel::register_static_modules(e.q, list.data()));
        // fixstatic2 is the second row, so finding it shows that registration went past the first
        // one.
        EXPECT_EQ(c.result == 0, find_opcode(e.q, "fixstatic2") != 0);
    }
}

TEST(StaticModules, StandardGlobalsMadeOncePerPreCompilation)
{
    ModuleEngine e;
    // Already allocated by the pre-compilation in ModuleEngine's constructor.
    StandardOpcodeGlobals *g = e.q->standardOpcodeGlobals;
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(e.q, g->engine);
    // The last index is -1 because no file is open yet; 0 would name the first slot of an array
    // that does not exist.
    EXPECT_EQ(-1, g->openFilesLast);
    EXPECT_EQ(nullptr, g->openFiles);
    EXPECT_EQ(0, g->openFilesSize);
    // A second initialisation is refused with -1 and must leave the existing globals in place,
    // which the last check confirms by comparing the pointer.
    EXPECT_EQ(-1, quarel::apiGuard(e.q, [&] { return stdopc_ModuleInit(e.q); }));
    EXPECT_NE(std::string::npos, e.messages.find("stdopcod: error: globals already allocated"));
    EXPECT_EQ(g, e.q->standardOpcodeGlobals);
}

}  // namespace
