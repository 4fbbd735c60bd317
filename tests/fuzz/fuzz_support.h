// What every fuzz target shares: a fresh engine for each input, messages
// discarded, a scratch directory as working directory and home (so that
// nothing an input names is read or written elsewhere), and a few periods.
#pragma once

#include "quarel.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzzsupport {

// Rates that keep periods cheap: 100 periods a second.
inline constexpr const char *kRates = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

inline void discard(QUAREL *, int, const char *, va_list) {}

inline std::string &scratch_directory()
{
    static std::string dir;
    return dir;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

inline void remove_scratch_directory()
{
    if (!scratch_directory().empty())
        nftw(scratch_directory().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Once per process.
inline void enter_scratch_directory()
{
    if (!scratch_directory().empty())
        return;
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarel-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()) || chdir(name.data()) != 0)
        std::abort();
    scratch_directory() = name.data();
    std::atexit(remove_scratch_directory);
    setenv("HOME", name.data(), 1);
    for (const char *v : {"QUARELRC", "INCDIR", "SSDIR", "SFDIR", "SADIR", "MFDIR"})
        unsetenv(v);
}

inline void write_file(const char *name, const uint8_t *data, size_t size)
{
    std::FILE *f = std::fopen(name, "wb");
    if (!f)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

// Compiles (from strings when an orchestra is given, else from the command
// line alone) and performs at most `periods` periods.
inline void run(const char *orchestra, const char *score, std::vector<std::string> options,
                int periods)
{
    enter_scratch_directory();
    QUAREL *q = quarelCreate(nullptr);
    if (!q)
        return;
    quarelSetMessageCallback(q, discard);
    std::vector<std::string> args = {"quarel", "-n", "-d", "-m0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    int r = orchestra ? quarelCompileFromStrings(q, orchestra, score, argc, argv.data())
                      : quarelCompile(q, argc, argv.data());
    if (r == 0) {
        for (int i = 0; i < periods && quarelPerformKsmps(q) == 0; i++) {
        }
    }
    quarelDestroy(q);
}

// An orchestra may jump back or loop at will, and a loop that never ends is
// the orchestra's own doing, not the engine's: such inputs are not run.
inline bool may_loop_forever(const std::string &text)
{
    for (const char *word : {"goto", "until", "while", "loop_"})
        if (text.find(word) != std::string::npos)
            return true;
    return false;
}

// Some scores ask for unbounded work themselves: an 'a' statement skips as
// much score time as it asks for, period by period, while a note is held,
// and 'r' and '{' repeat text as often as their count says. Such inputs are
// not run.
inline bool asks_for_ages(const std::string &score)
{
    bool lineStart = true;
    for (size_t i = 0; i < score.size(); i++) {
        char c = score[i];
        if (lineStart && c == 'a')
            return true;
        if (lineStart && (c == 'r' || c == '{')) {
            size_t j = i + 1;
            while (j < score.size() && (score[j] == ' ' || score[j] == '\t'))
                j++;
            size_t digits = 0;
            while (j + digits < score.size() && score[j + digits] >= '0' && score[j + digits] <= '9')
                digits++;
            if (digits > 3)
                return true;
        }
        if (c == '\n' || c == '\r')
            lineStart = true;
        else if (c != ' ' && c != '\t')
            lineStart = false;
    }
    return false;
}

// Options that turn on qlscore processing ("-C" alone or among other
// letters, "--qlscore"): the whole score is then performed inside the
// compile, however long it asks to be, where other runs stop after a few
// periods. Such inputs are not run.
inline bool performs_whole_score(const std::string &text)
{
    if (text.find("qlscore") != std::string::npos)
        return true;
    for (size_t i = text.find('-'); i != std::string::npos; i = text.find('-', i + 1)) {
        if (i > 0 && !std::isspace(static_cast<unsigned char>(text[i - 1])))
            continue;
        for (size_t j = i + 1; j < text.size() && std::isalnum(static_cast<unsigned char>(text[j])); j++)
            if (text[j] == 'C')
                return true;
    }
    return false;
}

// Opcodes write the files they are told to: a name that could leave the
// scratch directory (an absolute path or a step up) is not run either.
inline bool may_write_elsewhere(const std::string &text)
{
    return text.find("\"/") != std::string::npos || text.find("..") != std::string::npos;
}

inline std::string text_of(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

}  // namespace fuzzsupport

// Inputs run in a scratch directory, so the fuzzer's own paths (corpus
// directories, dictionary, artifact prefix) are made absolute first, and
// artifacts land where the fuzzer was started unless a prefix is given.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    std::vector<char> buffer(4096);
    if (!getcwd(buffer.data(), buffer.size()))
        return 0;
    const std::string here = std::string(buffer.data()) + "/";
    auto absolute = [&](const std::string &path) {
        return path.empty() || path[0] == '/' ? path : here + path;
    };
    const char *const pathFlags[] = {"-dict=", "-artifact_prefix=", "-exact_artifact_path=",
                                     "-merge_control_file=", "-features_dir="};
    bool prefixGiven = false;
    for (int i = 0; i < *argc; i++) {
        std::string a = (*argv)[i];
        if (i == 0) {
            texts.push_back(a);
            continue;
        }
        bool done = false;
        for (const char *flag : pathFlags) {
            size_t n = std::strlen(flag);
            if (a.compare(0, n, flag) == 0) {
                prefixGiven |= std::strcmp(flag, "-artifact_prefix=") == 0;
                texts.push_back(flag + absolute(a.substr(n)));
                done = true;
                break;
            }
        }
        if (!done)
            texts.push_back(a[0] == '-' ? a : absolute(a));
    }
    if (!prefixGiven)
        texts.push_back("-artifact_prefix=" + here);
    for (std::string &t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = pointers.data();
    return 0;
}
