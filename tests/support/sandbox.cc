/*
 * Runs a test scenario in a forked child that sees a throwaway copy of the machine's files.
 * Sandbox's builder methods only record entries. run forks, and the child makes a private mount
 * namespace, overlays / at kRoot with its changes kept on a tmpfs, and adds /proc, /sys and a
 * fresh /dev. It then applies the entries in the order they were added, chroots, joins a fresh
 * session keyring and calls the scenario. The parent collects the setup-error and report pipes,
 * reaps the child, and passed() turns the outcome into an assertion.
 */
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <keyutils.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define PARTKIT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARTKIT_TEST_ASAN 1
#endif
#endif
#ifdef PARTKIT_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace partkit_test {
namespace {

// Where the child mounts its tmpfs, inside its own mount namespace only.
constexpr char kScratch[] = "/tmp";
constexpr char kUpper[] = "/tmp/upper";
constexpr char kWork[] = "/tmp/work";
constexpr char kRoot[] = "/tmp/root";

// Set only in the child, just before the scenario runs, and -1 everywhere else; this is how
// sandbox_report and in_sandbox tell a scenario apart from the parent.
int g_report_fd = -1;

// The parent and child talk through two pipes: the child writes the failed
// setup step to one, and sandbox_report() text to the other.
void write_all(int fd, const std::string &text) {
  // Retries short writes and EINTR; any other error, or a write of zero bytes, ends it silently
  // and leaves the text cut short.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// A setup step of the child: on failure it names the step and errno's text.
class Setup {
 public:
  explicit Setup(int error_fd) : error_fd_(error_fd) {}

  bool check(bool ok, const std::string &step) {
    if (!ok) {
      // errno is saved before the message is built, because the string operations may change it.
      int saved = errno;
      write_all(error_fd_, step + ": " + strerror(saved));
    }
    return ok;
  }

 private:
  int error_fd_;
};

// Prefixes kRoot, so "/etc/x" becomes "/tmp/root/etc/x", the path inside the overlay before the
// chroot.
std::string in_root(const std::string &path) { return kRoot + path; }

bool make_parents(Setup &setup, const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(
      std::filesystem::path(in_root(path)).parent_path(), ec);
  errno = ec.value();
  return setup.check(!ec, "create the parents of " + path);
}

bool write_content(const std::string &target, const std::string &content,
                   mode_t mode) {
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // open's mode applies only to a newly created file and is reduced by the umask; fchmod sets
  // exactly |mode| in either case.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return false;
  }
  return close(fd) == 0;
}

bool lay_out(Setup &setup, const Sandbox::Entry &e) {
  if (e.path.empty() || e.path[0] != '/') {
    errno = EINVAL;
    return setup.check(false, "path is not absolute: '" + e.path + "'");
  }
  const std::string target = in_root(e.path);
  std::error_code ec;
  switch (e.kind) {
    case Sandbox::Entry::kFile:
      if (!make_parents(setup, e.path)) {
        return false;
      }
      // Removing first replaces whatever the lower layer holds at that path, such as a symlink
      // that open would otherwise follow; a missing target is ignored.
      std::filesystem::remove(target, ec);
      return setup.check(write_content(target, e.data, e.mode),
                         "write file " + e.path);
    case Sandbox::Entry::kDir:
      std::filesystem::create_directories(target, ec);
      errno = ec.value();
      if (!setup.check(!ec, "make directory " + e.path)) {
        return false;
      }
      return setup.check(chmod(target.c_str(), e.mode) == 0,
                         "chmod directory " + e.path);
    case Sandbox::Entry::kSymlink:
      if (!make_parents(setup, e.path)) {
        return false;
      }
      std::filesystem::remove(target, ec);
      return setup.check(::symlink(e.data.c_str(), target.c_str()) == 0,
                         "symlink " + e.path);
    case Sandbox::Entry::kAbsent:
      // remove_all succeeds when nothing is there, so absent() on a path that does not exist is
      // not an error.
      std::filesystem::remove_all(target, ec);
      errno = ec.value();
      return setup.check(!ec, "remove " + e.path);
    case Sandbox::Entry::kDevice:
      if (!make_parents(setup, e.path)) {
        return false;
      }
      std::filesystem::remove(target, ec);
      // e.mode carries the file-type bits that mknod needs; the chmod afterwards restores any
      // permission bits the umask cleared.
      if (!setup.check(mknod(target.c_str(), e.mode, e.dev) == 0,
                       "mknod " + e.path)) {
        return false;
      }
      return setup.check(chmod(target.c_str(), e.mode & 07777) == 0,
                         "chmod " + e.path);
    case Sandbox::Entry::kBind: {
      struct stat st;
      // e.data is resolved in the child's namespace before the chroot, where /tmp is already the
      // fresh tmpfs.
      if (!setup.check(stat(e.data.c_str(), &st) == 0, "stat " + e.data)) {
        return false;
      }
      if (!make_parents(setup, e.path)) {
        return false;
      }
      // The mount point must exist and be of the same sort: a directory for
      // a directory, a plain file for anything else.
      if (S_ISDIR(st.st_mode)) {
        std::filesystem::create_directories(target, ec);
        errno = ec.value();
        if (!setup.check(!ec, "make mount point " + e.path)) {
          return false;
        }
      } else {
        std::filesystem::remove(target, ec);
        if (!setup.check(write_content(target, "", 0600),
                         "make mount point " + e.path)) {
          return false;
        }
      }
      return setup.check(
          mount(e.data.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind " + e.data + " at " + e.path);
    }
  }
  return false;
}

// The nodes every sandbox's /dev holds.
bool populate_dev(Setup &setup) {
  static const struct {
    const char *name;
    unsigned major, minor;
  } kNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (const auto &n : kNodes) {
    std::string path = in_root(std::string("/dev/") + n.name);
    // The chmod restores the 0666 permissions that the umask may have cut from mknod's mode.
    if (!setup.check(mknod(path.c_str(), S_IFCHR | 0666,
                           makedev(n.major, n.minor)) == 0 &&
                         chmod(path.c_str(), 0666) == 0,
                     std::string("mknod /dev/") + n.name)) {
      return false;
    }
  }
  static const struct {
    const char *name, *target;
  } kLinks[] = {{"fd", "/proc/self/fd"},
                {"stdin", "/proc/self/fd/0"},
                {"stdout", "/proc/self/fd/1"},
                {"stderr", "/proc/self/fd/2"}};
  // These links resolve through the /proc that was bound into the root before this runs.
  for (const auto &l : kLinks) {
    std::string path = in_root(std::string("/dev/") + l.name);
    if (!setup.check(::symlink(l.target, path.c_str()) == 0,
                     std::string("symlink /dev/") + l.name)) {
      return false;
    }
  }
  return true;
}

bool set_up(Setup &setup, const std::vector<Sandbox::Entry> &entries) {
  // Each step depends on the one before it; the first failure names its step and stops. Making /
  // private recursively keeps the mounts that follow from propagating back to the host's
  // namespace.
  if (!setup.check(unshare(CLONE_NEWNS) == 0,
                   "unshare(CLONE_NEWNS) (the sandbox needs root)") ||
      !setup.check(
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
          "make / private") ||
      !setup.check(
          mount("partkit-sandbox", kScratch, "tmpfs", 0, "mode=0700") == 0,
          "mount tmpfs at /tmp") ||
      !setup.check(mkdir(kUpper, 0755) == 0, "mkdir upper") ||
      !setup.check(mkdir(kWork, 0755) == 0, "mkdir work") ||
      !setup.check(mkdir(kRoot, 0755) == 0, "mkdir root")) {
    return false;
  }
  std::string options =
      std::string("lowerdir=/,upperdir=") + kUpper + ",workdir=" + kWork;
  if (!setup.check(
          mount("partkit-sandbox", kRoot, "overlay", 0, options.c_str()) == 0,
          "mount overlay of / at " + std::string(kRoot))) {
    return false;
  }
  std::error_code ec;
  // Errors here are ignored; a missing mount point makes the matching mount below fail and report
  // instead.
  for (const char *dir : {"/proc", "/sys", "/dev"}) {
    std::filesystem::create_directories(in_root(dir), ec);
  }
  // The overlay shows only the root filesystem and none of the mounts on top of it, so /proc and
  // /sys are bound in recursively and /dev gets its own tmpfs.
  if (!setup.check(mount("/proc", in_root("/proc").c_str(), nullptr,
                         MS_BIND | MS_REC, nullptr) == 0,
                   "bind /proc") ||
      !setup.check(mount("/sys", in_root("/sys").c_str(), nullptr,
                         MS_BIND | MS_REC, nullptr) == 0,
                   "bind /sys") ||
      !setup.check(mount("partkit-sandbox-dev", in_root("/dev").c_str(),
                         "tmpfs", MS_NOSUID, "mode=0755") == 0,
                   "mount tmpfs at /dev") ||
      !populate_dev(setup)) {
    return false;
  }
  // Entries are applied after /dev is filled, in the order they were added, so an entry can add or
  // replace nodes there.
  for (const auto &e : entries) {
    if (!lay_out(setup, e)) {
      return false;
    }
  }
  // chdir, then chroot("."), then chdir("/") leaves the working directory inside the new root; the
  // keyring is joined last so the scenario does not share the test process's keyrings.
  return setup.check(chdir(kRoot) == 0, "chdir into the new root") &&
         setup.check(chroot(".") == 0, "chroot") &&
         setup.check(chdir("/") == 0, "chdir /") &&
         setup.check(keyctl_join_session_keyring(nullptr) > 0,
                     "join a fresh session keyring");
}

// The number of failed parts the current test has recorded so far.
int failed_parts() {
  const testing::TestInfo *info =
      testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    // Outside a running test only whether any failure exists is known, so it counts as 0 or 1.
    return testing::Test::HasFailure() ? 1 : 0;
  }
  const testing::TestResult *result = info->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); i++) {
    if (result->GetTestPartResult(i).failed()) {
      failed++;
    }
  }
  return failed;
}

[[noreturn]] void run_child(const std::vector<Sandbox::Entry> &entries,
                            const std::function<void()> &scenario, int error_fd,
                            int report_fd) {
  Setup setup(error_fd);
  if (!set_up(setup, entries)) {
    _exit(kSandboxSetupFailed);
  }
  // Closing the error end lets the parent see end of file on it while the scenario is still
  // running.
  close(error_fd);
  g_report_fd = report_fd;
  // Counting before and after keeps failures the child inherited from the parent's test out of the
  // verdict; for example, 2 before and 3 after gives exit status 1.
  int failed_before = failed_parts();
  scenario();
  bool failed = failed_parts() != failed_before;
#ifdef PARTKIT_TEST_ASAN
  // The recoverable check reports leaks without ending the process, so the exit status can carry
  // them.
  if (__lsan_do_recoverable_leak_check() != 0) {
    fprintf(stderr, "the sandboxed scenario leaked memory (see above)\n");
    failed = true;
  }
#endif
  // _exit flushes no stdio buffers and runs no destructors or exit handlers, so output is flushed
  // by hand and none of the parent's copied state is torn down twice.
  fflush(stdout);
  fflush(stderr);
  _exit(failed ? 1 : 0);
}

}  // namespace

testing::AssertionResult SandboxResult::passed() const {
  // A setup failure outranks everything else, and a timed-out child, killed by SIGKILL, reports
  // the timeout rather than the signal.
  if (!setup_error.empty() || status == kSandboxSetupFailed) {
    return testing::AssertionFailure()
           << "the sandbox could not be set up: "
           << (setup_error.empty() ? "(no reason given)" : setup_error);
  }
  if (timed_out) {
    return testing::AssertionFailure() << "the sandboxed scenario timed out";
  }
  if (signal != 0) {
    return testing::AssertionFailure()
           << "the sandboxed scenario was killed by signal " << signal;
  }
  if (status != 0) {
    return testing::AssertionFailure()
           << "the sandboxed scenario failed with status " << status
           << " (its failures are printed above)";
  }
  return testing::AssertionSuccess();
}

Sandbox &Sandbox::file(const std::string &path, const std::string &content,
                       mode_t mode) {
  // Fields follow Entry's order: kind, path, data, mode, dev; depending on the kind, data holds
  // file content, a symlink target or a host path.
  entries_.push_back({Entry::kFile, path, content, mode, 0});
  return *this;
}

Sandbox &Sandbox::dir(const std::string &path, mode_t mode) {
  entries_.push_back({Entry::kDir, path, "", mode, 0});
  return *this;
}

Sandbox &Sandbox::symlink(const std::string &path, const std::string &target) {
  entries_.push_back({Entry::kSymlink, path, target, 0, 0});
  return *this;
}

Sandbox &Sandbox::absent(const std::string &path) {
  entries_.push_back({Entry::kAbsent, path, "", 0, 0});
  return *this;
}

Sandbox &Sandbox::device(const std::string &path, mode_t type_and_mode,
                         dev_t dev) {
  // type_and_mode must include the node type, such as S_IFCHR, because lay_out passes it to mknod
  // unchanged.
  entries_.push_back({Entry::kDevice, path, "", type_and_mode, dev});
  return *this;
}

Sandbox &Sandbox::bind(const std::string &path, const std::string &host_path) {
  entries_.push_back({Entry::kBind, path, host_path, 0, 0});
  return *this;
}

SandboxResult Sandbox::run(const std::function<void()> &scenario,
                           int timeout_seconds) const {
  SandboxResult result;
  int error_pipe[2], report_pipe[2];
  // Both pipes are close-on-exec, so programs that the scenario starts do not hold the write ends
  // open and delay end of file after the child exits.
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    result.setup_error = std::string("pipe: ") + strerror(errno);
    return result;
  }
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    result.setup_error = std::string("pipe: ") + strerror(errno);
    close(error_pipe[0]);
    close(error_pipe[1]);
    return result;
  }
  // Nothing buffered in the parent may be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    result.setup_error = std::string("fork: ") + strerror(errno);
    for (int fd :
         {error_pipe[0], error_pipe[1], report_pipe[0], report_pipe[1]}) {
      close(fd);
    }
    return result;
  }
  if (pid == 0) {
    close(error_pipe[0]);
    close(report_pipe[0]);
    run_child(entries_, scenario, error_pipe[1], report_pipe[1]);
  }
  // The parent must close its write ends, or collect_output would wait for end of file until the
  // timeout.
  close(error_pipe[1]);
  close(report_pipe[1]);

  if (!collect_output(pid, error_pipe[0], report_pipe[0], &result.setup_error,
                      &result.report, timeout_seconds)) {
    result.timed_out = true;
  }
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      // A waitpid failure is appended to setup_error, so passed() reports it as a setup failure.
      result.setup_error += std::string("waitpid: ") + strerror(errno);
      return result;
    }
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

void sandbox_report(const std::string &text) {
  if (g_report_fd < 0) {
    // A report from the parent would have no reader, so it is refused with a test failure.
    ADD_FAILURE() << "sandbox_report() outside a sandboxed scenario";
    return;
  }
  write_all(g_report_fd, text);
}

bool in_sandbox() { return g_report_fd >= 0; }

}  // namespace partkit_test
