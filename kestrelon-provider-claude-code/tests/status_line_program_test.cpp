/*
 * Checks which path is written into the status line command for a running program, and how an
 * entry that names a removed version is brought back. InstallTree builds real folders and links on
 * disk, since the answer depends on how links resolve and not on path text alone. The table-driven
 * half lets each row arrange a tree, passes the path it returns to status_line_program and
 * compares the result with one of three outcomes. The fixture-driven half writes a settings.json
 * under a temporary home, runs refresh_status_line_program against it and reads the file back.
 */
#include "kestrelon/claude_code/status_line_program.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_line_install.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

// An install as scripts/install.sh and the updater lay it out, under a temporary folder (its real
// path, so that paths compare as the code resolves them):
//   data/kestrelon/versions/<v>/bin/kestrelon, data/kestrelon/current -> versions/<v>,
//   home/.local/bin/kestrelon -> data/kestrelon/current/bin/kestrelon
// and a build tree beside it, build/apps/desktop/kestrelon.
class InstallTree {
public:
    // Resolves the temporary folder once, so that expected paths built from top_ equal what
    // fs::canonical gives for the same files.
    InstallTree() : top_(fs::canonical(dir_.path())) {}

    fs::path root() const { return top_ / "data" / "kestrelon"; }
    fs::path program(const std::string& version) const {
        return root() / "versions" / version / "bin" / "kestrelon";
    }
    fs::path stable() const { return root() / "current" / "bin" / "kestrelon"; }
    fs::path user_link() const { return top_ / "home" / ".local" / "bin" / "kestrelon"; }
    fs::path build_program() const { return top_ / "build" / "apps" / "desktop" / "kestrelon"; }
    const fs::path& top() const { return top_; }

    void add_version(const std::string& version) { add_program(program(version)); }
    // Takes an absolute path under the tree and cuts it down to the part below the temporary
    // folder, which is the form write is given. The owner permissions make the file executable,
    // like a real program.
    void add_program(const fs::path& path) const {
        dir_.write(path.lexically_relative(dir_.path()), "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    // A relative target is resolved from the folder that holds the link: "versions/1.2.3" leads to
    // data/kestrelon/versions/1.2.3. An absolute target is taken as it stands, which lets a row
    // lead current out of the install.
    void point_current_at(const fs::path& target) const {
        // Creating a link fails where one already exists, so the old one goes first. Removing a
        // link leaves its target untouched, and removing nothing is no error.
        fs::remove(root() / "current");
        fs::create_directories(root());
        fs::create_directory_symlink(target, root() / "current");
    }
    // Links to the path through current rather than to a version, so a start from here passes two
    // links before it reaches the file under versions.
    void link_user_program() const {
        fs::create_directories(user_link().parent_path());
        fs::create_symlink(stable(), user_link());
    }

private:
    // Must stay declared before top_: members are initialised in declaration order, and top_ is
    // computed from dir_.path().
    TempDir dir_;
    fs::path top_;
};

// Stable is the path through current, RealPath the running path with its links resolved, and
// AsGiven the running path unchanged.
enum class Expect { Stable, RealPath, AsGiven };

struct ProgramCase {
    const char* name;
    // Lays out the tree and answers the path the program runs from.
    fs::path (*arrange)(InstallTree&);
    Expect expect;

    // GoogleTest finds this by argument lookup and prints the row's name in failure messages
    // instead of its raw bytes.
    friend void PrintTo(const ProgramCase& row, std::ostream* out) { *out << row.name; }
};

class StatusLineProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(StatusLineProgram, NamesTheInstalledCopyThroughCurrentAndAnyOtherByItsRealPath) {
    InstallTree tree;
    // The tree has to be laid out before status_line_program runs, because the function looks at
    // the files that are there.
    const fs::path running = GetParam().arrange(tree);
    const fs::path named = status_line_program(running);
    switch (GetParam().expect) {
        case Expect::Stable:
            // Compared unresolved on purpose: resolving either side would replace current with the
            // version folder and hide the difference under test.
            EXPECT_EQ(named, tree.stable());
            break;
        case Expect::RealPath:
            // fs::canonical throws when the path does not exist, so a row with a missing program
            // cannot use this outcome.
            EXPECT_EQ(named, fs::canonical(running));
            break;
        case Expect::AsGiven:
            EXPECT_EQ(named, running);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StatusLineProgram,
    testing::Values(ProgramCase{"InstalledCopy",
                                [](InstallTree& tree) {
                                    tree.add_version("1.2.3");
                                    tree.point_current_at("versions/1.2.3");
                                    return tree.program("1.2.3");
                                },
                                Expect::Stable},
                    // The updater has switched current; the old version still runs until its restart.
                    ProgramCase{"OldVersionStillRunningAfterAnUpdate",
                                [](InstallTree& tree) {
                                    tree.add_version("1.2.3");
                                    tree.add_version("1.3.0");
                                    // Current now leads to 1.3.0 while 1.2.3 is running, so the
                                    // stable path is expected even though it opens a different
                                    // file from the running one.
                                    tree.point_current_at("versions/1.3.0");
                                    return tree.program("1.2.3");
                                },
                                Expect::Stable},
                    ProgramCase{"StartedThroughTheUsersLink",
                                [](InstallTree& tree) {
                                    tree.add_version("1.2.3");
                                    tree.point_current_at("versions/1.2.3");
                                    tree.link_user_program();
                                    // The returned path lies under home, outside the install root.
                                    // It can be recognised as the installed copy only after its
                                    // links are followed.
                                    return tree.user_link();
                                },
                                Expect::Stable},
                    ProgramCase{"BuildTree",
                                [](InstallTree& tree) {
                                    tree.add_program(tree.build_program());
                                    return tree.build_program();
                                },
                                Expect::RealPath},
                    ProgramCase{"BuildTreeThroughALink",
                                [](InstallTree& tree) {
                                    tree.add_program(tree.build_program());
                                    // The expected answer is build/apps/desktop/kestrelon, not the
                                    // link's own name.
                                    fs::create_symlink(tree.build_program(), tree.top() / "kestrelon-link");
                                    return tree.top() / "kestrelon-link";
                                },
                                Expect::RealPath},
                    ProgramCase{"VersionsWithoutCurrent",
                                [](InstallTree& tree) {
                                    // With no current link, the stable path would name nothing, so
                                    // the version's own path is expected.
                                    tree.add_version("1.2.3");
                                    return tree.program("1.2.3");
                                },
                                Expect::RealPath},
                    ProgramCase{"CurrentIsAFolderNotALink",
                                [](InstallTree& tree) {
                                    tree.add_version("1.2.3");
                                    // Makes current a real folder with a program in it. A file at
                                    // the stable path is therefore not enough; current has to be a
                                    // link.
                                    tree.add_program(tree.stable());
                                    return tree.program("1.2.3");
                                },
                                Expect::RealPath},
                    ProgramCase{"CurrentLeadsOutOfTheInstall",
                                [](InstallTree& tree) {
                                    tree.add_version("1.2.3");
                                    // A program does exist behind current here, so what rules the
                                    // stable path out is where the link leads, not a missing file.
                                    tree.add_program(tree.top() / "elsewhere" / "bin" / "kestrelon");
                                    tree.point_current_at(tree.top() / "elsewhere");
                                    return tree.program("1.2.3");
                                },
                                Expect::RealPath},
                    ProgramCase{"CurrentWithoutTheProgram",
                                [](InstallTree& tree) {
                                    tree.add_version("1.2.3");
                                    // Version 1.3.0 is an empty folder: current leads to a place
                                    // inside versions, but there is no bin/kestrelon in it to run.
                                    fs::create_directories(tree.root() / "versions" / "1.3.0");
                                    tree.point_current_at("versions/1.3.0");
                                    return tree.program("1.2.3");
                                },
                                Expect::RealPath},
                    ProgramCase{"PathThatIsGone",
                                [](InstallTree& tree) { return tree.top() / "nothing" / "kestrelon"; },
                                Expect::AsGiven}),
    [](const auto& row) { return std::string(row.param.name); });

// An entry an earlier version wrote names a version folder that later updates removed; the start
// of the program brings it back to a path that stays.
class RefreshStatusLineProgram : public testing::Test {
protected:
    RefreshStatusLineProgram() {
        tree_.add_version("2.0.0");
        tree_.point_current_at("versions/2.0.0");
        fs::create_directories(claude());
    }

    fs::path claude() const { return tree_.top() / "home" / ".claude"; }
    // Parses the file anew on every call, so a check sees what refresh() left on disk. The bound
    // is 1 << 20, or 1,048,576 bytes.
    json settings() const {
        return json::parse(*platform::read_bounded(claude() / "settings.json", 1 << 20));
    }
    // A failed ASSERT returns from this helper alone, not from the test that called it; the
    // failure is still recorded.
    void write_settings(const json& value) const {
        ASSERT_TRUE(platform::replace_file_atomically(claude() / "settings.json", value.dump(2)));
    }
    usage::ProviderResult<void> refresh() const {
        return refresh_status_line_program(environment_, clock_, tree_.program("2.0.0"));
    }

    // Stays ahead of environment_, whose initialiser reads tree_.top().
    InstallTree tree_;
    platform::Environment environment_{{{"HOME", (tree_.top() / "home").string()}}};
    test_support::FakeClock clock_;
};

// Version 1.0.0 is never added to the tree, so the entry has to be recognised by its command text,
// without its program existing. The unrelated "model" key must survive the rewrite.
TEST_F(RefreshStatusLineProgram, RewritesOurEntryNamingARemovedVersion) {
    write_settings({{"model", "opus"},
                    {"statusLine",
                     {{"type", "command"},
                      {"command", status_line_command_text(tree_.program("1.0.0").string())},
                      {"refreshInterval", 60}}}});
    ASSERT_TRUE(refresh());
    EXPECT_EQ(settings()["statusLine"]["command"], status_line_command_text(tree_.stable().string()));
    EXPECT_EQ(settings()["model"], "opus");
}

TEST_F(RefreshStatusLineProgram, LeavesAForeignEntryOrNoneAlone) {
    const json foreign{{"statusLine", {{"type", "command"}, {"command", "~/line.sh"}}}};
    write_settings(foreign);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(settings(), foreign);
    // No backup may appear when nothing was changed.
    EXPECT_FALSE(fs::exists(claude() / "kestrelon-statusline-backup.json"));

    // Second case: without a settings file the refresh succeeds and must not create one.
    fs::remove(claude() / "settings.json");
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(fs::exists(claude() / "settings.json"));
}

}  // namespace
}  // namespace kestrelon::claude_code
