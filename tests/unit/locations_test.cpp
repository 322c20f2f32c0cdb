/*
 * Tests how the program decides where its files live. DetectLayout chooses Portable, User or
 * System from the kind of program and the files beside the executable. DefaultLocations turns a
 * layout, the executable's folder and an environment lookup into paths. ParseOptions reads paths
 * from the settings text and the command line, and ApplyDefaultLocations fills in only the paths
 * still unset. FakeEnvironment replaces the process environment, so each test controls HOME and
 * the XDG variables; SettingsFileInForce and MakeDirectories are checked on their own.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/locations.h"
#include "app/options.h"
#include "support/server_process.h"

namespace revuzada {
namespace {

// The map is moved into the lambda, and any name not in it reads as an empty string, the same as
// an unset variable.
EnvironmentLookup FakeEnvironment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
}

// Only rc_cn.dll, rc_en.dll or revuzada.ini beside the executable makes the layout Portable;
// another pack name does not. With nothing beside it, a windowed program gets User and a service
// gets System.
TEST(Locations, LayoutFollowsWhatLiesBesideTheExecutable) {
    struct Case {
        const char* beside;  // a file beside the executable; nullptr: none
        ProgramKind program;
        Layout expected;
    };
    const Case cases[] = {
        {"rc_cn.dll", ProgramKind::Window, Layout::Portable},
        {"rc_en.dll", ProgramKind::Service, Layout::Portable},
        {"revuzada.ini", ProgramKind::Service, Layout::Portable},
        {"rc_de.dll", ProgramKind::Window, Layout::User},  // not a pack the program looks for
        {nullptr, ProgramKind::Window, Layout::User},
        {nullptr, ProgramKind::Service, Layout::System},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        if (c.beside) test::WriteFile(dir.path() / c.beside, "{}");
        // The folder is passed with a trailing "/", the form the layout functions take.
        EXPECT_EQ(DetectLayout(dir.path().string() + "/", c.program), c.expected)
            << (c.beside ? c.beside : "nothing");
    }
    // A folder of a pack's name is not a pack.
    test::TempDir dir;
    // Only a file counts as a pack, not a folder with a pack's name.
    std::filesystem::create_directory(dir.path() / "rc_cn.dll");
    EXPECT_EQ(DetectLayout(dir.path().string() + "/", ProgramKind::Window), Layout::User);
}

TEST(Locations, EachLayoutsDefaults) {
    const auto env = FakeEnvironment({{"HOME", "/home/ada"}});
    // Portable puts every file, and the served folder, in the executable's own folder.
    const Locations portable = DefaultLocations(Layout::Portable, "/opt/rv/", env);
    EXPECT_EQ(portable.settingsFile, "/opt/rv/revuzada.ini");
    EXPECT_EQ(portable.packDir, "/opt/rv/");
    EXPECT_EQ(portable.logFile, "/opt/rv/revuzada.log");
    EXPECT_EQ(portable.imageFile, "/opt/rv/fwpack.img");
    EXPECT_EQ(portable.serveDir, "/opt/rv/");

    const Locations user = DefaultLocations(Layout::User, "/no/such/bin/", env);
    EXPECT_EQ(user.settingsFile, "/home/ada/.config/revuzada/revuzada.ini");
    // The executable's folder does not exist, so the pack folder is left unresolved as
    // "../share/revuzada/" beside it.
    EXPECT_EQ(user.packDir, "/no/such/bin/../share/revuzada/");
    EXPECT_EQ(user.logFile, "/home/ada/.local/state/revuzada/revuzada.log");
    EXPECT_EQ(user.imageFile, "/home/ada/.local/share/revuzada/fwpack.img");
    EXPECT_EQ(user.serveDir, "/home/ada/.local/share/revuzada/");

    // System paths are fixed and do not depend on HOME.
    const Locations system = DefaultLocations(Layout::System, "/no/such/bin/", env);
    EXPECT_EQ(system.settingsFile, "/etc/revuzada/revuzada.ini");
    EXPECT_EQ(system.logFile, "/var/log/revuzada/revuzada.log");
    EXPECT_EQ(system.imageFile, "/var/lib/revuzada/fwpack.img");
    EXPECT_EQ(system.serveDir, "/srv/tftp/");

    // An installed program finds its packs in share/revuzada beside its bin folder.
    test::TempDir root;
    std::filesystem::create_directories(root.path() / "usr/bin");
    std::filesystem::create_directories(root.path() / "usr/share/revuzada");
    // Canonical because the temporary folder may be reached through a link; with share/revuzada
    // present, the pack folder comes out resolved instead of with "..".
    const std::string canonicalRoot = std::filesystem::canonical(root.path()).string();
    EXPECT_EQ(DefaultLocations(Layout::System, canonicalRoot + "/usr/bin/", env).packDir,
              canonicalRoot + "/usr/share/revuzada/");
}

// Worked example: "/cfg" is absolute and is used; "/state/" gives "/state/revuzada/" without a
// doubled slash; "relative/data" is not absolute, so the HOME default is used.
TEST(Locations, XdgVariablesWinWhenAbsolute) {
    const auto env = FakeEnvironment({{"HOME", "/home/ada"},
                                      {"XDG_CONFIG_HOME", "/cfg"},
                                      {"XDG_STATE_HOME", "/state/"},
                                      {"XDG_DATA_HOME", "relative/data"}});
    const Locations user = DefaultLocations(Layout::User, "/usr/bin/", env);
    EXPECT_EQ(user.settingsFile, "/cfg/revuzada/revuzada.ini");
    EXPECT_EQ(user.logFile, "/state/revuzada/revuzada.log");
    EXPECT_EQ(user.serveDir, "/home/ada/.local/share/revuzada/");  // a relative one is ignored
}

// The last --config wins, in either the separate or the "=" form; a bare --config falls back to
// the default here, since reporting it is the parser's job.
TEST(Locations, SettingsFileInForce) {
    Locations defaults;
    defaults.settingsFile = "/etc/revuzada/revuzada.ini";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "/etc/revuzada/revuzada.ini"},
        {{"--headless", "--tftp-port", "69"}, "/etc/revuzada/revuzada.ini"},
        {{"--config", "/tmp/a.ini"}, "/tmp/a.ini"},
        {{"--config=/tmp/b.ini"}, "/tmp/b.ini"},
        {{"--config", "/tmp/a.ini", "--config=/tmp/b.ini"}, "/tmp/b.ini"},
        {{"--config"}, "/etc/revuzada/revuzada.ini"},  // no value: the parser reports it
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(SettingsFileInForce(args, defaults), expected) << args.size();
}

TEST(Locations, SettingsFromTheFileAndTheCommandLine) {
    test::TempDir dir;
    const std::string served = dir.path().string();
    auto fromFile = ParseOptions({}, "[tftp]\nlog_file=/var/tmp/r.log\nimage=/var/tmp/fw.img\n"
                                     "serve_dir=" + served + "\n");
    ASSERT_TRUE(fromFile.options) << fromFile.error;
    EXPECT_EQ(fromFile.options->logFile, "/var/tmp/r.log");
    EXPECT_EQ(fromFile.options->imageFile, "/var/tmp/fw.img");
    // The served folder comes back with a trailing "/" added.
    EXPECT_EQ(fromFile.options->serveDir, served + "/");

    auto commandLineWins = ParseOptions({"--log-file", "/x/y.log", "--image=rel.img"},
                                        "[tftp]\nlog_file=/var/tmp/r.log\n");
    ASSERT_TRUE(commandLineWins.options) << commandLineWins.error;
    EXPECT_EQ(commandLineWins.options->logFile, "/x/y.log");
    // A relative path given on the command line is made absolute against the current folder.
    EXPECT_EQ(commandLineWins.options->imageFile, std::filesystem::current_path().string() + "/rel.img");

    // Refused: an empty log file, a log path ending in a slash, a missing pack folder, --image
    // with no value, and an empty --config=.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--log-file", ""}, {"--log-file", "/var/log/"}, {"--pack-dir", "/no/such/dir"},
             {"--image"}, {"--config="}}) {
        EXPECT_FALSE(ParseOptions(bad).options) << bad[0];
    }
    EXPECT_FALSE(ParseOptions({}, "[tftp]\nserve_dir=/no/such/dir\n").options);

    // Defaults fill only what was not given.
    Options o = *commandLineWins.options;
    // Fields in order: layout, settings file, pack folder, log file, image, served folder.
    Locations defaults{Layout::System, "/etc/r.ini", "/usr/share/revuzada/", "/var/log/r.log",
                       "/var/lib/fw.img", "/srv/tftp/"};
    // The log file given on the command line stays, and the paths left unset take the defaults.
    ApplyDefaultLocations(o, defaults);
    EXPECT_EQ(o.logFile, "/x/y.log");
    EXPECT_EQ(o.configFile, "/etc/r.ini");
    EXPECT_EQ(o.packDir, "/usr/share/revuzada/");
    EXPECT_EQ(o.serveDir, "/srv/tftp/");
}

// Creates every missing level of the path and succeeds when the folder already exists; it fails
// when a part of the path is a file, or when the path is empty.
TEST(Locations, MakeDirectoriesCreatesTheMissingFolders) {
    test::TempDir dir;
    const std::string deep = dir.path().string() + "/a/b/c/";
    EXPECT_TRUE(MakeDirectories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(MakeDirectories(deep));  // already there
    test::WriteFile(dir.path() / "file", "x");
    EXPECT_FALSE(MakeDirectories(dir.path().string() + "/file/sub"));
    EXPECT_FALSE(MakeDirectories(""));
}

}  // namespace
}  // namespace revuzada
