// The shared fixtures' own contract: a child started by spawnSelf and killed by its test
// leaves its temporary directories inside this process's, which goes when it ends.
#include "blockchain/testutil_test.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace blockchain {
namespace {

constexpr const char* envFd = "VORN_SPAWN_TEST_FD";

TEST(SpawnSelf, Child) {
    const char* fd = std::getenv(envFd);
    if (!fd) GTEST_SKIP() << "runs only as the child of KilledChildLeavesItsTempDirInside";
    testing::tempDir dir;
    std::string path = dir.path.string();
    ::testing::internal::CaptureStderr();  // a file of GoogleTest's, never removed here
    int out = std::atoi(fd);
    if (::write(out, path.data(), path.size()) != ssize_t(path.size())) _exit(5);
    ::close(out);
    for (;;) ::pause();  // until killed, so the directory is never removed by the child
}

TEST(SpawnSelf, KilledChildLeavesItsTempDirInside) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = testing::spawnSelf("SpawnSelf.Child", {{envFd, std::to_string(fds[1])}});
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    std::string path;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) path.append(buf, size_t(n));
    ::close(fds[0]);
    auto capture = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2");
    testing::killChild(pid);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    auto parent = testing::childTempDir().string() + "/";
    EXPECT_TRUE(path.starts_with(parent)) << path << " is not inside " << parent;
    ASSERT_TRUE(capture.string().starts_with("/tmp/gtest_captured_stream.")) << capture;
    EXPECT_FALSE(std::filesystem::exists(capture)) << capture;
}

}  // namespace
}  // namespace blockchain
