// A private root for tests that need files, directories or device nodes at
// fixed system paths ("/etc/vesk/...", "/bin/...", "/dev/...") without ever
// touching those paths on the real machine.
//
// How it works.  Sandbox::run() forks.  The child
//   1. unshares its mount namespace and makes every mount in it private, so
//      nothing it mounts is seen outside;
//   2. mounts a tmpfs (over /tmp, in its own namespace only) and on top of
//      it an overlay whose lower layer is the real "/" and whose upper and
//      work directories live on the tmpfs: the child sees the real root
//      file system, but every change lands in the tmpfs and vanishes with
//      the namespace when the child exits.  Only the root file system is
//      the lower layer: other mounts of the real machine are not visible;
//   3. binds the real /proc and /sys into the new root, and mounts a fresh
//      tmpfs at its /dev holding only /dev/null, zero, full, random,
//      urandom, tty, the /dev/fd and /dev/std{in,out,err} links, and the
//      nodes the case asks for;
//   4. lays out the case's entries in the order they were added (see below),
//      creating missing parent directories with mode 0755;
//   5. chroots into the new root, joins a fresh anonymous session keyring
//      (keyctl_join_session_keyring(NULL)), and runs the scenario;
//   6. ends with _exit(): status 0 when the scenario added no GoogleTest
//      failure (and, under AddressSanitizer, leaked nothing), else 1.
// The parent waits for the child (killing it after the timeout) and returns
// a SandboxResult.  When a step of 1-5 fails, the child exits with
// kSandboxSetupFailed and tells the parent which step failed and why; the
// result then does not pass: a case that cannot get its sandbox FAILS, it is
// never skipped.  Running the sandbox needs root.
//
// Laying out a case.  Every path is absolute, as the scenario will see it:
//   Sandbox sb;
//   sb.file("/etc/vesk/vozo/rudu-apps-load-certs.sh", "#!/bin/sh\nexit 0\n",
//           0755)                                  // content and mode
//     .dir("/var/lib/thing", 0700)                 // a directory
//     .symlink("/etc/vesk/link", "../target")      // a symbolic link
//     .absent("/bin/delete_rudu_cert_keyring.sh")  // gone, even if the
//                                                  // real root has it
//     .device("/dev/vsfsys", S_IFCHR | 0600, makedev(240, 0))  // mknod
//     .bind("/dev/loop7", "/dev/loop7");           // a real node (or file
//                                                  // or directory) of the
//                                                  // host, bound in
// Device nodes and binds below /dev land on the fresh /dev tmpfs; elsewhere
// they land in the overlay.  bind()'s host path is resolved on the real
// machine before the chroot; the bound node is the real one (a loop device
// attached by the parent, say).
//
// Running it:
//   SandboxResult r = sb.run([&] {
//     testing::internal::CaptureStderr();
//     int got = library_call();
//     std::string err = testing::internal::GetCapturedStderr();
//     EXPECT_EQ(got, 1);
//     EXPECT_EQ(err, "...");
//     sandbox_report("anything the parent should see");
//   });
//   EXPECT_TRUE(r.passed());
//   EXPECT_EQ(r.report, "anything the parent should see");
// GoogleTest assertions inside the scenario are printed by the child as
// usual; run() turns them into the exit status, which passed() checks.  A
// fatal assertion (ASSERT_*) leaves the scenario's lambda as usual.  The
// scenario runs after fork() in a single-threaded child, so it must not rely
// on threads of the parent.  Objects captured by reference are the child's
// copies: changes to them are not seen by the parent; hand results back with
// sandbox_report().  Commands run with system() inside the scenario run in
// the chroot, that is with the real machine's /bin/sh, tools and libraries,
// and they inherit the fresh session keyring.
#ifndef PARTKIT_TESTS_SUPPORT_SANDBOX_H_
#define PARTKIT_TESTS_SUPPORT_SANDBOX_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace partkit_test {

// The child's exit status when the sandbox could not be set up.
inline constexpr int kSandboxSetupFailed = 125;

struct SandboxResult {
  std::string setup_error;  // which step of the setup failed, and why
  int status = -1;          // the child's exit status, -1 when none
  int signal = 0;           // the signal that ended the child, else 0
  bool timed_out = false;
  std::string report;  // everything the scenario passed to sandbox_report()

  // passed is a success when the sandbox was set up and the scenario ended
  // with status 0, else a failure that says what went wrong.
  testing::AssertionResult passed() const;
};

class Sandbox {
 public:
  // file lays out a regular file holding |content| with permissions |mode|
  // (chmod'ed, so the umask plays no part).  An existing file is replaced.
  Sandbox &file(const std::string &path, const std::string &content,
                mode_t mode = 0644);
  // dir makes a directory (and its missing parents) with permissions |mode|.
  Sandbox &dir(const std::string &path, mode_t mode = 0755);
  // symlink makes |path| a symbolic link to |target|.
  Sandbox &symlink(const std::string &path, const std::string &target);
  // absent removes |path| (a file, a link or a whole tree) from the view of
  // the scenario.
  Sandbox &absent(const std::string &path);
  // device makes a device node: |type_and_mode| is S_IFCHR or S_IFBLK with
  // the permission bits, |dev| its number (makedev(major, minor)).
  Sandbox &device(const std::string &path, mode_t type_and_mode, dev_t dev);
  // bind mounts the real machine's |host_path| (a device node, a file or a
  // directory) at |path|.
  Sandbox &bind(const std::string &path, const std::string &host_path);

  // run runs |scenario| in a forked child inside the sandbox, as described
  // at the top of this file, and waits for it at most |timeout_seconds|.
  SandboxResult run(const std::function<void()> &scenario,
                    int timeout_seconds = 120) const;

  struct Entry {
    enum Kind { kFile, kDir, kSymlink, kAbsent, kDevice, kBind } kind;
    std::string path;
    std::string data;  // content, link target or host path
    mode_t mode = 0;
    dev_t dev = 0;
  };

 private:
  std::vector<Entry> entries_;
};

// sandbox_report appends |text| to the report that the parent receives in
// SandboxResult::report.  Only inside a scenario; elsewhere it fails the
// current test.
void sandbox_report(const std::string &text);

// in_sandbox tells whether the caller is a scenario's child process.
bool in_sandbox();

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_SANDBOX_H_
