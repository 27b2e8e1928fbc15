// The CGI filter installed for real in a child process: every forbidden attempt ends the child by
// SIGSYS, everything the program does after installing it still works.
#include "gateway/process/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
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
  int file = -1;           // an inherited descriptor
  int socket = -1;         // an unconnected socket
  int events = -1;         // an epoll instance
  int pair[2] = {-1, -1};  // a connected pair of sockets
  pid_t parent = 0;
  void* page = nullptr;
};

// Runs in the child before Install, because opening files and making sockets are themselves
// forbidden afterwards. Nothing is closed: the child's exit does that.
Prepared Prepare() {
  Prepared prepared;
  // Reading and writing /dev/zero would succeed without the filter, so a kill on this descriptor
  // comes from the rule and not from the file.
  prepared.file = open("/dev/zero", O_RDWR | O_CLOEXEC);
  prepared.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The child's parent is the test process, a target that surely exists.
  prepared.parent = getppid();
  prepared.events = epoll_create1(EPOLL_CLOEXEC);
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, prepared.pair);
  // Already readable and writable, so the later request for PROT_EXEC is the one new thing about
  // it.
  prepared.page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Standard streams of the child's own: an input with something to read, an output with room.
  int in[2];
  int out[2];
  // Exactly one byte waits in the pipe, so a read returns 1 at once. The write end stays open, so
  // a second read would block rather than report the end of input.
  if (pipe(in) == 0 && write(in[1], "x", 1) == 1) dup2(in[0], STDIN_FILENO);
  // The read end stays open in the child; without a reader, writing to standard output would raise
  // SIGPIPE.
  if (pipe(out) == 0) dup2(out[1], STDOUT_FILENO);
  return prepared;
}

// The two tables the program installs: a CGI request's, and a FastCGI responder's.
enum class Table { Cgi, Responder };

// Confines the calling process for good, so it is called only in a child. A refused installation
// exits with status 3, which neither the forbidden nor the allowed tests accept, so a missing
// filter cannot pass for a working one.
void Install(Table table) {
  const int error = table == Table::Cgi
                        ? sandbox_install(sandbox_cgi_rules, sandbox_cgi_rule_count)
                        : sandbox_install(sandbox_responder_rules, sandbox_responder_rule_count);
  if (error != 0) {
    std::fprintf(stderr, "not installed: %s\n", std::strerror(error));
    // Leaves at once, without exit handlers, as the child is a copy of the test program.
    syscall(SYS_exit_group, 3);
  }
}

// Raw system calls, so that neither the C library nor a sanitizer's interceptor stands between.
struct Attempt {
  // Becomes part of the GoogleTest name, so it must be unique in its suite and hold only letters,
  // digits and underscores.
  std::string name;
  std::function<void(const Prepared&)> call;
  // Rows built through Under have this overwritten; the others rely on the default or name the
  // table themselves.
  Table table = Table::Cgi;
};

class ForbiddenTest : public testing::TestWithParam<Attempt> {};

TEST_P(ForbiddenTest, EndsTheProcessBySigsys) {
  // The block runs in a child process. If the attempt returns, whatever its result, the child
  // exits with 0 and the signal check fails. The text on standard error must appear as well, which
  // rules out a SIGSYS raised earlier, in Prepare or Install.
  EXPECT_EXIT(
      {
        const Prepared prepared = Prepare();
        Install(GetParam().table);
        // Proof that the filter let the child come this far: the kill is the attempt's.
        constexpr char kReached[] = "reached the attempt\n";
        syscall(SYS_write, STDERR_FILENO, kReached, sizeof kReached - 1);
        GetParam().call(prepared);
        syscall(SYS_exit_group, 0);
      },
      testing::KilledBySignal(SIGSYS), "reached the attempt");
}

// Escapes that neither table lets through.
const std::vector<Attempt> kEscapes = {
    Attempt{"OpenAFile",
            [](const Prepared&) { syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY); }},
    Attempt{"OpenTheOldWay", [](const Prepared&) { syscall(SYS_open, "/etc/passwd", O_RDONLY); }},
    Attempt{"Execve",
            [](const Prepared&) {
              char program[] = "/bin/true";
              char* argv[] = {program, nullptr};
              syscall(SYS_execve, program, argv, environ);
            }},
    Attempt{"StartAProcess", [](const Prepared&) { syscall(SYS_fork); }},
    Attempt{"MakeASocket", [](const Prepared&) { syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }},
    Attempt{"Connect",
            [](const Prepared& p) {
              // The socket was made beforehand because making one is forbidden too; otherwise the
              // kill would belong to socket and not to connect.
              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(9);
              to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              syscall(SYS_connect, p.socket, &to, sizeof to);
            }},
    Attempt{"SignalAnotherProcess", [](const Prepared& p) { syscall(SYS_kill, p.parent, 0); }},
    Attempt{"MapExecutableMemory",
            [](const Prepared&) {
              syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
            }},
    Attempt{"MakeMemoryExecutable",
            [](const Prepared& p) {
              // Asks for write and execute together on a page that exists, so without the filter
              // the kernel would have a valid request before it.
              syscall(SYS_mprotect, p.page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
            }},
    Attempt{"Int0x80Entry",
            [](const Prepared&) {
              // In the 64-bit numbering 3 is close, so a filter that looked at the number alone
              // would mistake this call; the architecture has to be checked as well. The buffer
              // address is 0, so without a kill the call would just return an error.
              long result = 3;  // read, in the 32-bit numbering
              __asm__ volatile("int $0x80" : "+a"(result) : "b"(STDIN_FILENO), "c"(0), "d"(1));
            }},
    Attempt{"WriteAnInheritedDescriptor",
            [](const Prepared& p) { syscall(SYS_write, p.file, "x", 1); }},
    Attempt{"X32Entry", [](const Prepared&) {
              // The same read of standard input is allowed in its plain form, as ReadTheInput
              // shows. The added bit alone makes it forbidden, so the filter must not strip or
              // ignore it.
              char byte = 0;
              syscall(__X32_SYSCALL_BIT | SYS_read, STDIN_FILENO, &byte, 1);
            }}};

// Takes the rows by value, so kEscapes stays unchanged and serves both tables. The prefix turns
// "Execve" into "ResponderExecve" and tells the two runs apart by name.
std::vector<Attempt> Under(Table table, std::vector<Attempt> attempts) {
  for (Attempt& attempt : attempts) {
    attempt.table = table;
    if (table == Table::Responder) attempt.name = "Responder" + attempt.name;
  }
  return attempts;
}

INSTANTIATE_TEST_SUITE_P(Cgi, ForbiddenTest, testing::ValuesIn(Under(Table::Cgi, kEscapes)),
                         [](const auto& info) { return info.param.name; });

// These rows run under the CGI table alone: it ties reading and writing to particular descriptors,
// while a responder must be able to read its connections, as WaitReadSendAndClose does.
INSTANTIATE_TEST_SUITE_P(CgiStreams, ForbiddenTest,
                         testing::Values(Attempt{"ReadAnInheritedDescriptor",
                                                 [](const Prepared& p) {
                                                   char byte = 0;
                                                   syscall(SYS_read, p.file, &byte, 1);
                                                 }},
                                         Attempt{"WriteTheInputDescriptor",
                                                 [](const Prepared&) {
                                                   // Writing is allowed on standard output and standard
                                                   // error, so this checks that the rule looks at the
                                                   // descriptor and not just at the call.
                                                   syscall(SYS_write, STDIN_FILENO, "x", 1);
                                                 }},
                                         Attempt{"ReadTheOutputDescriptor",
                                                 [](const Prepared&) {
                                                   char byte = 0;
                                                   syscall(SYS_read, STDOUT_FILENO, &byte, 1);
                                                 }},
                                         Attempt{"WritevTheOutputDescriptor",
                                                 [](const Prepared&) {
                                                   // The cast is needed because iov_base is not const;
                                                   // writev only reads the byte. The same call on
                                                   // standard error is allowed, see
                                                   // WritevTheErrorStream.
                                                   iovec piece{const_cast<char*>("x"), 1};
                                                   syscall(SYS_writev, STDOUT_FILENO, &piece, 1);
                                                 }}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Responder, ForbiddenTest,
                         testing::ValuesIn(Under(Table::Responder, kEscapes)),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(ResponderSockets, ForbiddenTest,
                         testing::Values(Attempt{"ResponderAcceptOnAnotherDescriptor",
                                                 [](const Prepared& p) {
                                                   // Prepare opens its file before this socket, so with
                                                   // the standard streams open the socket's number is
                                                   // above 3. The responder may accept on 0 and 3, and
                                                   // this shows that another number is killed.
                                                   syscall(SYS_accept4, p.socket, nullptr, nullptr,
                                                           0);
                                                 },
                                                 Table::Responder}),
                         [](const auto& info) { return info.param.name; });

// What the program does once confined: each row must return true and the child exit normally.
struct Allowed {
  std::string name;
  // Runs after the filter is in place, so whatever it needs from outside must come from Prepared.
  std::function<bool(const Prepared&)> call;
  // Marks rows that need real allocator work; they are skipped under AddressSanitizer.
  bool allocates = false;
  Table table = Table::Cgi;
};

class AllowedTest : public testing::TestWithParam<Allowed> {};

// A failure with a large message: the allocator's memory and the unwinder at work.
bool AllocateAndThrow(const Prepared&) {
  try {
    // 1 << 20 is 1,048,576 bytes, a size that glibc's malloc normally maps separately instead of
    // taking from the heap, so the filter has to let that mapping through.
    throw std::runtime_error(std::string(1 << 20, 'x'));
  } catch (const std::exception& e) {
    // Copies the message once more, so a second large allocation happens while the exception is
    // being handled.
    return std::string(e.what()).size() == 1 << 20;
  }
}

TEST_P(AllowedTest, WorksUnderTheFilter) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator advises the kernel on its shadow memory (madvise), which the filter
  // forbids: the reason why the program leaves the filter out under the sanitizers.
  if (GetParam().allocates) GTEST_SKIP() << "the sanitizer's allocator needs madvise";
#endif
  // Status 0 is the one accepted end: a false result gives 1, a failed installation 3, and a
  // forbidden call a signal. The empty pattern accepts any text on standard error.
  EXPECT_EXIT(
      {
        const Prepared prepared = Prepare();
        Install(GetParam().table);
        syscall(SYS_exit_group, GetParam().call(prepared) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowedTest,
    testing::Values(
        Allowed{"ReadTheInput",
                [](const Prepared&) {
                  // Asks for four bytes where one is waiting; a pipe hands over what it has, so
                  // the result is 1.
                  char bytes[4];
                  return syscall(SYS_read, STDIN_FILENO, bytes, sizeof bytes) == 1;
                }},
        Allowed{"WriteTheOutputAndTheErrorStream",
                [](const Prepared&) {
                  // The empty write still passes through the filter, yet adds nothing to the
                  // child's standard error.
                  return syscall(SYS_write, STDOUT_FILENO, "answer", 6) == 6 &&
                         syscall(SYS_write, STDERR_FILENO, "", 0) == 0;
                }},
        Allowed{"WritevTheErrorStream",
                [](const Prepared&) {
                  iovec piece{const_cast<char*>(""), 0};
                  return syscall(SYS_writev, STDERR_FILENO, &piece, 1) == 0;
                }},
        Allowed{"PollBothStreams",
                [](const Prepared&) {
                  // The time-out of 0 makes poll return immediately; any count will do, since only
                  // being allowed to call it matters.
                  pollfd streams[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};
                  return syscall(SYS_poll, streams, 2, 0) >= 0;
                }},
        Allowed{"MapProtectAndUnmapDataMemory",
                [](const Prepared&) {
                  // The protection change takes away the right to write and adds no execution,
                  // unlike MakeMemoryExecutable.
                  void* page = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                  return page != MAP_FAILED && mprotect(page, 4096, PROT_READ) == 0 &&
                         munmap(page, 1 << 20) == 0;
                }},
        Allowed{"GrowTheHeap", [](const Prepared&) { return syscall(SYS_brk, 0) > 0; }},
        Allowed{"AllocateAndThrow", AllocateAndThrow, true},
        Allowed{"StatIsRefusedNotKilled",
                [](const Prepared&) {
                  // The C library calls fstat when it first sets up a stream's buffer and carries
                  // on if that fails. An error in place of a kill is what lets
                  // StdioWritesTheFailureLine work.
                  struct stat status {};
                  return fstat(STDOUT_FILENO, &status) == -1 && errno == EPERM;
                }},
        Allowed{"StdioWritesTheFailureLine",
                [](const Prepared&) {
                  // Standard output is a pipe here and so fully buffered; without the flush no
                  // write would reach the filter.
                  return std::fputs("failure line\n", stdout) >= 0 && std::fflush(stdout) == 0;
                }}),
    [](const auto& info) { return info.param.name; });

// What a responder does once confined. Its descriptors are made before the filter, as the
// event loop's are.
INSTANTIATE_TEST_SUITE_P(
    Responder, AllowedTest,
    testing::Values(
        Allowed{"AcceptOnTheListeningDescriptors",
                [](const Prepared&) {
                  // Neither is a listening socket here: refused by the kernel, not killed.
                  return syscall(SYS_accept4, 0, nullptr, nullptr, 0) == -1 &&
                         syscall(SYS_accept4, 3, nullptr, nullptr, 0) == -1;
                },
                false, Table::Responder},
        Allowed{"WaitReadSendAndClose",
                [](const Prepared& p) {
                  // Used twice: as the interest given to epoll_ctl, then as the place where
                  // epoll_wait stores its result.
                  epoll_event event{EPOLLIN, {.fd = 0}};
                  char byte = 0;
                  // The order matters: a byte sent into one end makes the other readable, so the
                  // wait returns 1 and the read does not block. The && chain stops at the first
                  // step that fails.
                  return syscall(SYS_epoll_ctl, p.events, EPOLL_CTL_ADD, p.pair[0], &event) == 0 &&
                         syscall(SYS_sendto, p.pair[1], "x", 1, MSG_NOSIGNAL, nullptr, 0) == 1 &&
                         syscall(SYS_epoll_wait, p.events, &event, 1, 1000) == 1 &&
                         syscall(SYS_read, p.pair[0], &byte, 1) == 1 &&
                         syscall(SYS_close, p.pair[0]) == 0;
                },
                false, Table::Responder},
        Allowed{"WriteTheLog",
                [](const Prepared&) { return syscall(SYS_write, STDERR_FILENO, "", 0) == 0; },
                false, Table::Responder},
        Allowed{"AllocateAndThrow", AllocateAndThrow, true, Table::Responder}),
    [](const auto& info) { return info.param.name; });

// Runs in the test process itself, without a child: the tables have to be refused before anything
// is installed, or the remaining tests would be confined as well.
TEST(SandboxTest, MalformedTablesAreRefusedBeforeTheKernel) {
  // The rule is bound to descriptors but lists none.
  const sandbox_rule noDescriptor[] = {{SYS_read, SANDBOX_ALLOW_ON, 0, 0}};
  EXPECT_EQ(sandbox_install(noDescriptor, 1), EINVAL) << "it would fall into the next rule";
  EXPECT_EQ(sandbox_install(sandbox_cgi_rules, 0), EINVAL) << "nothing to allow";
  // On x86-64 write is 1 and read is 0, so these rules are in descending order, while the table
  // has to ascend by call number.
  const sandbox_rule unordered[] = {{SYS_write, SANDBOX_ALLOW, 0, 0},
                                    {SYS_read, SANDBOX_ALLOW, 0, 0}};
  EXPECT_EQ(sandbox_install(unordered, 2), EINVAL) << "the search would miss a rule";
}

}  // namespace
