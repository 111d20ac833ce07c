/*
 * Takes the instance lock on real files in a temporary folder and checks who gets it, who is
 * refused and with which LockRefusal. One process cannot show what another one sees, so flock(1)
 * is run as a second witness while the lock is held and after it is let go.
 */
#include "kestrelon/desktop/instance_lock.hpp"

#include <gtest/gtest.h>

#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::test_support::TempDir;
namespace platform = kestrelon::platform;

namespace {

// util-linux's flock(1) takes the same kind of lock from another process.
std::optional<int> other_process_try_lock(const std::filesystem::path& file) {
    // With --nonblock, flock exits with 1 when the lock is held; otherwise it passes on the status
    // of /bin/true, which is 0.
    auto run = platform::system_process_runner().run(
        {.program = "/usr/bin/flock", .arguments = {"--nonblock", file.string(), "/bin/true"}}, {});
    if (!run)
        return std::nullopt;
    return run->status.code;
}

TEST(InstanceLock, CreatesItsFolderAndRefusesASecondHolderUntilReleased) {
    TempDir dir;
    const auto file = dir.path() / "run" / "kestrelon" / "desktop.lock";
    auto first = acquire_instance_lock(file);
    ASSERT_TRUE(first) << first.error().message;
    // Masking with perms::all leaves the nine rwx bits, which must be exactly 0700.
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    auto second = acquire_instance_lock(file);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().refusal, LockRefusal::HeldByAnotherInstance);
    if (!std::filesystem::exists("/usr/bin/flock"))
        GTEST_SKIP() << "flock(1) is not installed";
    EXPECT_EQ(other_process_try_lock(file), 1);

    { auto released = std::move(*first); }
    // The local that took over the lock ended at its closing brace while `first` is still in
    // scope, so 0 here also shows that a moved-from holder keeps nothing locked.
    EXPECT_EQ(other_process_try_lock(file), 0);
    EXPECT_TRUE(acquire_instance_lock(file));
}

TEST(InstanceLock, ALeftOverFileBlocksNothingAndKeepsItsContent) {
    TempDir dir;
    const auto file = dir.write("desktop.lock", "left by a killed run");
    ASSERT_TRUE(acquire_instance_lock(file));
    EXPECT_EQ(std::filesystem::file_size(file), 20u);
}

TEST(InstanceLock, OtherFailuresAreReportedAsFailures) {
    TempDir dir;
    dir.write("not-a-folder", "");
    auto refused = acquire_instance_lock(dir.path() / "not-a-folder" / "desktop.lock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refusal, LockRefusal::Failed);
    EXPECT_FALSE(refused.error().message.empty());
}

}  // namespace
