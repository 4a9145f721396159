// The private-root sandbox: what a case lays out is what its scenario sees,
// nothing of it reaches the real machine, failures inside the child reach
// the parent, and a sandbox that cannot be set up fails the test.
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <keyutils.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/directory_fixtures.h"
#include "tests/support/process.h"

namespace partkit_test {
namespace {

std::string slurp(const std::string &path) {
  auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(Sandbox, LaysOutFixedPathsOnlyInsideTheSandbox) {
  // /etc/hostname stands for a file the real root holds.
  ASSERT_EQ(access("/etc/hostname", F_OK), 0);
  ASSERT_NE(access("/etc/vesk", F_OK), 0) << "/etc/vesk exists on the host";
  Sandbox sb;
  sb.file("/etc/vesk/vozo/tool.sh", "#!/bin/sh\necho \"ran $1\" >&2\n", 0750)
      .dir("/etc/vesk/empty", 0700)
      .symlink("/etc/vesk/link", "vozo/tool.sh")
      .absent("/etc/hostname")
      .device("/dev/vesk-null", S_IFCHR | 0620, makedev(1, 3))
      .bind("/dev/bound-zero", "/dev/zero");
  SandboxResult r = sb.run([] {
    EXPECT_EQ(slurp("/etc/vesk/vozo/tool.sh"),
              "#!/bin/sh\necho \"ran $1\" >&2\n");
    EXPECT_EQ(mode_of("/etc/vesk/vozo/tool.sh"), S_IFREG | 0750);
    EXPECT_EQ(mode_of("/etc/vesk/vozo"), S_IFDIR | 0755);
    EXPECT_EQ(mode_of("/etc/vesk/empty"), S_IFDIR | 0700);
    EXPECT_EQ(mode_of("/etc/vesk/link"), S_IFLNK | 0777);
    EXPECT_EQ(slurp("/etc/vesk/link"), slurp("/etc/vesk/vozo/tool.sh"));
    EXPECT_NE(access("/etc/hostname", F_OK), 0);
    // A fresh /dev: the basic nodes and those asked for, nothing else.
    EXPECT_NE(access("/dev/vda", F_OK), 0);
    EXPECT_EQ(access("/dev/null", W_OK), 0);
    struct stat st;
    ASSERT_EQ(stat("/dev/vesk-null", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFCHR | 0620);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    ASSERT_EQ(stat("/dev/bound-zero", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 5));
    // The shell and the real machine's tools run in the sandbox; the
    // library's standard error can be captured.
    testing::internal::CaptureStderr();
    fprintf(stderr, "before\n");
    fflush(stderr);
    int rc = system("/etc/vesk/link argument");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "before\nran argument\n");
    EXPECT_EQ(rc, 0);
    sandbox_report("reported");
  });
  EXPECT_TRUE(r.passed());
  EXPECT_EQ(r.report, "reported");
  // Nothing of it is left on the real machine.
  EXPECT_NE(access("/etc/vesk", F_OK), 0);
  EXPECT_NE(access("/dev/vesk-null", F_OK), 0);
  EXPECT_NE(access("/dev/bound-zero", F_OK), 0);
  EXPECT_EQ(access("/etc/hostname", F_OK), 0);
}

TEST(Sandbox, BindsARealBlockDevice) {
  TempDir tmp;
  std::vector<unsigned char> content(4096, 0);
  const std::string magic = "block device bound into the sandbox";
  std::copy(magic.begin(), magic.end(), content.begin());
  write_file(tmp.file("backing"), content);
  LoopDevice loop(tmp.file("backing"));
  ASSERT_FALSE(loop.path().empty());
  struct stat host;
  ASSERT_EQ(stat(loop.path().c_str(), &host), 0);
  SandboxResult r = Sandbox().bind("/dev/vsfdisk", loop.path()).run([&] {
    struct stat st;
    ASSERT_EQ(stat("/dev/vsfdisk", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, host.st_rdev);
    int fd = open("/dev/vsfdisk", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string got(magic.size(), '\0');
    EXPECT_EQ(pread(fd, got.data(), got.size(), 0),
              static_cast<ssize_t>(got.size()));
    close(fd);
    EXPECT_EQ(got, magic);
  });
  EXPECT_TRUE(r.passed());
  EXPECT_NE(access("/dev/vsfdisk", F_OK), 0);
}

TEST(Sandbox, JoinsAFreshSessionKeyring) {
  key_serial_t outer = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 1);
  ASSERT_GT(outer, 0);
  SandboxResult r = Sandbox().run([] {
    key_serial_t inner = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
    EXPECT_GT(inner, 0);
    sandbox_report(std::to_string(inner));
  });
  ASSERT_TRUE(r.passed());
  EXPECT_NE(r.report, std::to_string(outer));
}

TEST(Sandbox, FailuresInsideTheScenarioFailTheRun) {
  // The child prints this expected failure; the parent sees its status.
  SandboxResult r = Sandbox().run(
      [] { ADD_FAILURE() << "an expected failure inside the sandbox"; });
  EXPECT_FALSE(r.passed());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.setup_error, "");

  r = Sandbox().run([] { abort(); });
  EXPECT_FALSE(r.passed());
  EXPECT_EQ(r.signal, SIGABRT);
}

TEST(Sandbox, ASetupThatFailsIsReportedNotSkipped) {
  SandboxResult r = Sandbox().file("relative/path", "x").run([] {
    ADD_FAILURE() << "the scenario must not run";
  });
  EXPECT_EQ(r.status, kSandboxSetupFailed);
  EXPECT_EQ(r.setup_error,
            "path is not absolute: 'relative/path': Invalid argument");
  testing::AssertionResult passed = r.passed();
  EXPECT_FALSE(passed);
  EXPECT_STREQ(passed.message(),
               "the sandbox could not be set up: path is not absolute: "
               "'relative/path': Invalid argument");

  r = Sandbox().bind("/dev/x", "/no/such/host/node").run([] {});
  EXPECT_EQ(r.status, kSandboxSetupFailed);
  EXPECT_EQ(r.setup_error,
            "stat /no/such/host/node: No such file or directory");
}

}  // namespace
}  // namespace partkit_test
