/*
 * Checks how the configuration file is found, at three levels: the path rule as a function of two
 * strings, the choice among real files, and the built program run as a child process. The last two
 * levels use a fixture that moves the test process into a temporary folder and afterwards restores
 * the working folder and the saved variables. Both belong to the whole process, so these tests
 * must not run side by side in threads of one process.
 */
#include "tools/tapewatch/config_path.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A bare name such as "tapewatch.toml" has no parent folder to create. The stream is a temporary,
// so the file is flushed and closed before the function returns and the code under test can read
// it at once.
void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A fresh folder per test, with a working folder and a home inside it.
class ConfigPath : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart; the removal below
        // clears what an earlier run with the same id may have left.
        root_ = fs::temp_directory_path() / ("tapewatch-config-path-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "home");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "work");
        // Saved before a test changes them, so that TearDown can put back the values the process
        // started with.
        save("XDG_CONFIG_HOME");
        save("HOME");
    }
    void TearDown() override {
        // Leaves the temporary folder first, since it is deleted at the end.
        fs::current_path(old_cwd_);
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(root_);
    }
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // The value is copied because a later setenv may invalidate the pointer from getenv. An
        // unset variable is kept as nullopt, so that it is unset again rather than restored as
        // empty.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    fs::path root_;
    fs::path old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Both values are passed as arguments, so neither the fixture nor the environment is needed. A
// null pointer stands for an unset variable, and an empty expected path means that no folder could
// be derived.
TEST(UserConfigPath, FollowsTheXdgConvention) {
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", "/x/cfg", "/home/u", "/x/cfg/tapewatch/tapewatch.toml"},
        {"XDG_CONFIG_HOME unset", nullptr, "/home/u", "/home/u/.config/tapewatch/tapewatch.toml"},
        {"XDG_CONFIG_HOME empty", "", "/home/u", "/home/u/.config/tapewatch/tapewatch.toml"},
        {"XDG_CONFIG_HOME relative is ignored", "cfg", "/home/u", "/home/u/.config/tapewatch/tapewatch.toml"},
        {"no usable folder", nullptr, nullptr, ""},
        {"empty HOME", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tapewatch::user_config_path(c.xdg, c.home), c.expected);
    }
}

TEST_F(ConfigPath, ChoosesTheFileThatExists) {
    const std::string xdg_file = (root_ / "xdg/tapewatch/tapewatch.toml").string();
    const std::string home_file = (root_ / "home/.config/tapewatch/tapewatch.toml").string();
    // The three flags say which files exist for the row, and `given` whether the path was asked
    // for explicitly. In the second row the working folder has no file while the other two exist,
    // so the XDG one is expected. In the fifth, only the home file exists but XDG_CONFIG_HOME is
    // set, so the home file is not tried and the default name stays.
    struct Case {
        const char* name;
        bool local, xdg, home;
        const char* xdg_env;
        bool given;
        std::string requested, expected;
    };
    // A named string, because the rows keep only its c_str() pointer; it has to live as long as
    // the table.
    const std::string xdg_dir = (root_ / "xdg").string();
    const Case cases[] = {
        {"working folder first", true, true, true, xdg_dir.c_str(), false, "tapewatch.toml", "tapewatch.toml"},
        {"then XDG_CONFIG_HOME", false, true, true, xdg_dir.c_str(), false, "tapewatch.toml", xdg_file},
        {"then ~/.config when XDG_CONFIG_HOME is empty", false, true, true, "", false, "tapewatch.toml", home_file},
        {"then ~/.config when XDG_CONFIG_HOME is unset", false, false, true, nullptr, false, "tapewatch.toml",
         home_file},
        {"XDG_CONFIG_HOME set but without the file", false, false, true, xdg_dir.c_str(), false, "tapewatch.toml",
         "tapewatch.toml"},
        {"nothing anywhere keeps the default", false, false, false, xdg_dir.c_str(), false, "tapewatch.toml",
         "tapewatch.toml"},
        {"a given path is never replaced", false, true, true, xdg_dir.c_str(), true, "missing.toml", "missing.toml"},
        {"given default is not replaced either", false, true, true, xdg_dir.c_str(), true, "tapewatch.toml",
         "tapewatch.toml"},
    };
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one folder, so each starts by deleting the files of the row before;
        // removing something that does not exist is no error.
        fs::remove("tapewatch.toml");
        fs::remove_all(root_ / "xdg");
        fs::remove_all(root_ / "home/.config");
        if (c.local) write_file("tapewatch.toml", "[agent]\n[display]\n");
        if (c.xdg) write_file(xdg_file, "[agent]\n[display]\n");
        if (c.home) write_file(home_file, "[agent]\n[display]\n");
        // Null and "" are different cases: the first removes the variable, the second sets it to
        // an empty value.
        if (c.xdg_env)
            ::setenv("XDG_CONFIG_HOME", c.xdg_env, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(tapewatch::resolve_config_path(c.requested, c.given), c.expected);
    }
}

struct ProgramRun {
    int status = -1;
    std::string err;
};

// Runs the real program in the test's working folder with the given environment; stdout is
// discarded and stderr captured.
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const char* bin = std::getenv("TAPEWATCH_BIN");
    if (bin == nullptr) ADD_FAILURE() << "TAPEWATCH_BIN is not set";
    // The child inherits the fixture's working folder, so relative names such as "other.toml" are
    // looked up there too.
    const std::string err_file = (fs::current_path() / "stderr.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // execve wants arrays of non-const pointers that end with a null pointer. The pointers
        // refer to the caller's strings, which stay valid in the child's copy of the memory.
        std::vector<char*> argv{const_cast<char*>(bin)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // This list replaces the whole environment, so variables of the test process cannot
        // influence which file the program picks.
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen(err_file.c_str(), "w", stderr);
        ::execve(bin, argv.data(), envp.data());
        ::_exit(127);
    }
    ProgramRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, and 127 means that execve itself failed; neither can be
    // mistaken for the status 1 that the tests expect. The wait above also makes sure that the
    // error text is complete before it is read.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err_file);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(err_file);
    return run;
}

// The program reads the user's file and names it in what it prints; a value out of range makes
// it stop right after loading, before it would take the terminal.
TEST_F(ConfigPath, TheProgramReadsAndNamesTheUserFile) {
    const fs::path xdg = root_ / "xdg";
    const std::string home = "HOME=" + (root_ / "home").string();
    const std::string bad = "[agent]\n[display]\nupdate_interval_ms = 0\n";

    write_file(xdg / "tapewatch/tapewatch.toml", bad);
    ProgramRun r = run_program({}, {home, "XDG_CONFIG_HOME=" + xdg.string()});
    EXPECT_EQ(r.status, 1);
    // The newline right after the path makes sure that the message names exactly this file and not
    // a longer path.
    EXPECT_NE(r.err.find("Failed to load config from " + (xdg / "tapewatch/tapewatch.toml").string() + "\n"),
              std::string::npos)
        << r.err;

    // The XDG file written above is still there, so naming the home file shows that an empty
    // XDG_CONFIG_HOME is passed over.
    write_file(root_ / "home/.config/tapewatch/tapewatch.toml", bad);
    r = run_program({}, {home, "XDG_CONFIG_HOME="});
    EXPECT_NE(r.err.find("Failed to load config from " + (root_ / "home/.config/tapewatch/tapewatch.toml").string()),
              std::string::npos)
        << r.err;

    // An explicit path wins even when it is missing: today's error, naming that path.
    r = run_program({"-c", "other.toml"}, {home, "XDG_CONFIG_HOME=" + xdg.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to load config from other.toml\n"), std::string::npos) << r.err;
    // The path from QUORVALIS_CONFIG counts as given too: env.toml does not exist, yet it is named
    // in the error although the XDG file is present.
    r = run_program({}, {home, "XDG_CONFIG_HOME=" + xdg.string(), "QUORVALIS_CONFIG=env.toml"});
    EXPECT_NE(r.err.find("Failed to load config from env.toml\n"), std::string::npos) << r.err;

    // Nowhere: the error for the default path, as before.
    fs::remove_all(xdg);
    // Both user files have to go, or one of them could still be chosen.
    fs::remove_all(root_ / "home/.config");
    r = run_program({}, {home, "XDG_CONFIG_HOME=" + xdg.string()});
    EXPECT_EQ(r.status, 1);
    // The name follows "from " directly, so a user path that merely ends in tapewatch.toml would
    // not match.
    EXPECT_NE(r.err.find("Failed to load config from tapewatch.toml\n"), std::string::npos) << r.err;
}

}  // namespace
