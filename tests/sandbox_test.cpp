// The CGI filter installed for real in a child process: every forbidden attempt ends the child by
// SIGSYS, everything the program does after installing it still works.
#include "gateway/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asm/unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

// What a compromised process would reach for, opened before the filter.
struct Prepared {
  int file = -1;    // an inherited descriptor
  int socket = -1;  // an unconnected socket
  pid_t parent = 0;
  void* page = nullptr;
};

Prepared Prepare() {
  Prepared prepared;
  prepared.file = open("/dev/zero", O_RDWR | O_CLOEXEC);
  prepared.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  prepared.parent = getppid();
  prepared.page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Standard streams of the child's own: an input with something to read, an output with room.
  int in[2];
  int out[2];
  if (pipe(in) == 0 && write(in[1], "x", 1) == 1) dup2(in[0], STDIN_FILENO);
  if (pipe(out) == 0) dup2(out[1], STDOUT_FILENO);
  return prepared;
}

void Install() {
  const int error = sandbox_install(sandbox_cgi_rules, sandbox_cgi_rule_count);
  if (error != 0) {
    std::fprintf(stderr, "not installed: %s\n", std::strerror(error));
    syscall(SYS_exit_group, 3);
  }
}

// Raw system calls, so that neither the C library nor a sanitizer's interceptor stands between.
struct Attempt {
  std::string name;
  std::function<void(const Prepared&)> call;
};

class ForbiddenTest : public testing::TestWithParam<Attempt> {};

TEST_P(ForbiddenTest, EndsTheProcessBySigsys) {
  EXPECT_EXIT(
      {
        const Prepared prepared = Prepare();
        Install();
        // Proof that the filter let the child come this far: the kill is the attempt's.
        constexpr char kReached[] = "reached the attempt\n";
        syscall(SYS_write, STDERR_FILENO, kReached, sizeof kReached - 1);
        GetParam().call(prepared);
        syscall(SYS_exit_group, 0);
      },
      testing::KilledBySignal(SIGSYS), "reached the attempt");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForbiddenTest,
    testing::Values(
        Attempt{"OpenAFile",
                [](const Prepared&) { syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY); }},
        Attempt{"OpenTheOldWay",
                [](const Prepared&) { syscall(SYS_open, "/etc/passwd", O_RDONLY); }},
        Attempt{"Execve",
                [](const Prepared&) {
                  char program[] = "/bin/true";
                  char* argv[] = {program, nullptr};
                  syscall(SYS_execve, program, argv, environ);
                }},
        Attempt{"StartAProcess", [](const Prepared&) { syscall(SYS_fork); }},
        Attempt{"MakeASocket",
                [](const Prepared&) { syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }},
        Attempt{"Connect",
                [](const Prepared& p) {
                  sockaddr_in to{};
                  to.sin_family = AF_INET;
                  to.sin_port = htons(9);
                  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  syscall(SYS_connect, p.socket, &to, sizeof to);
                }},
        Attempt{"SignalAnotherProcess", [](const Prepared& p) { syscall(SYS_kill, p.parent, 0); }},
        Attempt{"MapExecutableMemory",
                [](const Prepared&) {
                  syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                }},
        Attempt{"MakeMemoryExecutable",
                [](const Prepared& p) {
                  syscall(SYS_mprotect, p.page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
                }},
        Attempt{"ReadAnInheritedDescriptor",
                [](const Prepared& p) {
                  char byte = 0;
                  syscall(SYS_read, p.file, &byte, 1);
                }},
        Attempt{"WriteAnInheritedDescriptor",
                [](const Prepared& p) { syscall(SYS_write, p.file, "x", 1); }},
        Attempt{"WriteTheInputDescriptor",
                [](const Prepared&) { syscall(SYS_write, STDIN_FILENO, "x", 1); }},
        Attempt{"ReadTheOutputDescriptor",
                [](const Prepared&) {
                  char byte = 0;
                  syscall(SYS_read, STDOUT_FILENO, &byte, 1);
                }},
        Attempt{"WritevTheOutputDescriptor",
                [](const Prepared&) {
                  iovec piece{const_cast<char*>("x"), 1};
                  syscall(SYS_writev, STDOUT_FILENO, &piece, 1);
                }},
        Attempt{"X32EntryOfAnAllowedCall",
                [](const Prepared&) {
                  char byte = 0;
                  syscall(__X32_SYSCALL_BIT | SYS_read, STDIN_FILENO, &byte, 1);
                }},
        Attempt{"Int0x80EntryOfAnAllowedCall",
                [](const Prepared&) {
                  long result = 3;  // read, in the 32-bit numbering
                  __asm__ volatile("int $0x80" : "+a"(result) : "b"(STDIN_FILENO), "c"(0), "d"(1));
                }}),
    [](const auto& info) { return info.param.name; });

// What the program does once confined: each row must return true and the child exit normally.
struct Allowed {
  std::string name;
  std::function<bool()> call;
  bool allocates = false;
};

class AllowedTest : public testing::TestWithParam<Allowed> {};

TEST_P(AllowedTest, WorksUnderTheFilter) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator advises the kernel on its shadow memory (madvise), which the filter
  // forbids: the reason why the program leaves the filter out under the sanitizers.
  if (GetParam().allocates) GTEST_SKIP() << "the sanitizer's allocator needs madvise";
#endif
  EXPECT_EXIT(
      {
        Prepare();
        Install();
        syscall(SYS_exit_group, GetParam().call() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowedTest,
    testing::Values(
        Allowed{"ReadTheInput",
                [] {
                  char bytes[4];
                  return syscall(SYS_read, STDIN_FILENO, bytes, sizeof bytes) == 1;
                }},
        Allowed{"WriteTheOutputAndTheErrorStream",
                [] {
                  return syscall(SYS_write, STDOUT_FILENO, "answer", 6) == 6 &&
                         syscall(SYS_write, STDERR_FILENO, "", 0) == 0;
                }},
        Allowed{"WritevTheErrorStream",
                [] {
                  iovec piece{const_cast<char*>(""), 0};
                  return syscall(SYS_writev, STDERR_FILENO, &piece, 1) == 0;
                }},
        Allowed{"PollBothStreams",
                [] {
                  pollfd streams[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};
                  return syscall(SYS_poll, streams, 2, 0) >= 0;
                }},
        Allowed{"MapProtectAndUnmapDataMemory",
                [] {
                  void* page = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                  return page != MAP_FAILED && mprotect(page, 4096, PROT_READ) == 0 &&
                         munmap(page, 1 << 20) == 0;
                }},
        Allowed{"GrowTheHeap", [] { return syscall(SYS_brk, 0) > 0; }},
        Allowed{"AllocateAndThrow",
                [] {
                  try {
                    throw std::runtime_error(std::string(1 << 20, 'x'));
                  } catch (const std::exception& e) {
                    return std::string(e.what()).size() == 1 << 20;
                  }
                },
                true},
        Allowed{"StatIsRefusedNotKilled",
                [] {
                  struct stat status {};
                  return fstat(STDOUT_FILENO, &status) == -1 && errno == EPERM;
                }},
        Allowed{
            "StdioWritesTheFailureLine",
            [] { return std::fputs("failure line\n", stdout) >= 0 && std::fflush(stdout) == 0; }}),
    [](const auto& info) { return info.param.name; });

TEST(SandboxTest, MalformedTablesAreRefusedBeforeTheKernel) {
  const sandbox_rule noDescriptor[] = {{SYS_read, SANDBOX_ALLOW_ON, 0, 0}};
  EXPECT_EQ(sandbox_install(noDescriptor, 1), EINVAL) << "it would fall into the next rule";
  EXPECT_EQ(sandbox_install(sandbox_cgi_rules, 0), EINVAL) << "nothing to allow";
  const sandbox_rule unordered[] = {{SYS_write, SANDBOX_ALLOW, 0, 0},
                                    {SYS_read, SANDBOX_ALLOW, 0, 0}};
  EXPECT_EQ(sandbox_install(unordered, 2), EINVAL) << "the search would miss a rule";
}

}  // namespace
