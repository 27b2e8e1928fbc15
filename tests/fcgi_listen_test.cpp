// The built responder where nobody hands it a socket (a container, a pod): it binds the address
// WAPDECK_LISTEN names, before its sandbox, and a socket handed over still comes first.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/fcgi_checks.h"
#include "tests/support/fcgi_responder.h"

namespace {

using namespace fcgi_test;

#ifdef WAPDECK_SANDBOX
constexpr const char* kFilter = "filter on";
#else
constexpr const char* kFilter = "filter off";
#endif

// A scratch folder of the test's own, removed with everything in it.
class Folder {
 public:
  Folder() {
    char path[] = "/tmp/wapdeck-listen-XXXXXX";
    if (mkdtemp(path) == nullptr) SetupFailed("mkdtemp");
    path_ = path;
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A UNIX socket bound at `path`; listening or not.
int UnixSocketAt(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 8) != 0)) {
    SetupFailed("bind " + path);
  }
  return fd;
}

void ExpectServesKeptRequests(const Responder& responder) {
  const int fd = responder.Connect();
  for (std::uint16_t id = 1; id <= 3; ++id) {
    SendAll(fd, fcgi_test::Request(id, true, kGet));
    ExpectAnswer(ReadAnswers(fd), id);
  }
  close(fd);
}

struct Family {
  const char* name;
  bool tcp;
};

void PrintTo(const Family& f, std::ostream* out) { *out << f.name; }

class ListenTest : public testing::TestWithParam<Family> {};

TEST_P(ListenTest, ServesOnTheAddressConfinedAndStopsWithExit0) {
  for (const char* workers : {"1", "2"}) {
    Responder responder({.env = {std::string("WAPDECK_WORKERS=") + workers},
                         .tcp = GetParam().tcp,
                         .handover = Handover::Setting});
    ExpectServesKeptRequests(responder);
    EXPECT_TRUE(responder.Log().starts_with(
        "wapdeck: starting a FastCGI responder on descriptor 3 (" + responder.Address() +
        " from WAPDECK_LISTEN), " + workers + " process(es), " + kFilter))
        << responder.Log();
    responder.Signal(SIGTERM);
    EXPECT_EQ(responder.Wait(), 0) << workers;
    EXPECT_EQ(responder.Complaints(), "");
    EXPECT_EQ(responder.Stdout(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ListenTest,
                         testing::Values(Family{"Tcp", true}, Family{"Unix", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the responder's user and group may connect, whatever the umask; php-fpm's listen.mode
// defaults to the same.
TEST(ListenTest, TheSocketFileIsForTheUserAndGroup) {
  Responder responder({.handover = Handover::Setting});
  struct stat file {};
  ASSERT_EQ(stat(responder.Address().c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0660U);
}

// A responder that was killed leaves its socket file behind (nothing may unlink once it is
// confined): the next one takes the place; a live one's place, or another file's, it does not.
TEST(ListenTest, AStaleSocketFileIsReplacedAnythingElseIsAFailure) {
  const Folder folder;
  close(UnixSocketAt(folder / "stale", false));
  Responder stale({.handover = Handover::Setting, .address = folder / "stale"});
  ExpectServesKeptRequests(stale);

  const int live = UnixSocketAt(folder / "live", true);
  Responder taken({.handover = Handover::Setting, .address = folder / "live"});
  EXPECT_EQ(taken.Wait(), 1);
  EXPECT_NE(taken.Log().find("WAPDECK_LISTEN=" + folder / "live" +
                             ": cannot bind (another process listens there): Address already "
                             "in use"),
            std::string::npos)
      << taken.Log();
  close(live);

  std::ofstream(folder / "file") << "kept";
  Responder file({.handover = Handover::Setting, .address = folder / "file"});
  EXPECT_EQ(file.Wait(), 1);
  EXPECT_NE(file.Log().find("cannot bind"), std::string::npos) << file.Log();
  std::ifstream kept(folder / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST(ListenTest, APortInUseIsAFailure) {
  Responder holder({.tcp = true, .handover = Handover::Setting});
  Responder second({.tcp = true, .handover = Handover::Setting, .address = holder.Address()});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log().find("WAPDECK_LISTEN=" + holder.Address() +
                              ": cannot bind: Address already in use"),
            std::string::npos)
      << second.Log();
  ExpectServesKeptRequests(holder);
}

// A web server's or systemd's socket is used as today, and nothing is bound; a bad value still
// stops the start, so that it is not found only the day the socket stops being handed over.
TEST(ListenTest, ASocketHandedOverComesFirst) {
  const Folder folder;
  const std::string unused = folder / "unused";
  for (const Handover handover : {Handover::Stdin, Handover::Systemd}) {
    Responder responder({.env = {"WAPDECK_LISTEN=" + unused}, .handover = handover});
    ExpectServesKeptRequests(responder);
    EXPECT_TRUE(responder.Log().starts_with(
        handover == Handover::Stdin
            ? "wapdeck: starting a FastCGI responder on descriptor 0 (a web server's socket)"
            : "wapdeck: starting a FastCGI responder on descriptor 3 (systemd's socket)"))
        << responder.Log();
    EXPECT_FALSE(std::filesystem::exists(unused));

    Responder bad({.env = {"WAPDECK_LISTEN=localhost:9000"}, .handover = handover});
    EXPECT_EQ(bad.Wait(), 1);
    EXPECT_NE(bad.Log().find("WAPDECK_LISTEN is \"localhost:9000\": it must be HOST:PORT"),
              std::string::npos)
        << bad.Log();
  }
}

TEST(ListenTest, BadValuesRefuseToStart) {
  for (const char* value : {"9000", "localhost:9000", "127.0.0.1:0", "relative/socket"}) {
    Responder responder({.handover = Handover::Setting, .address = value});
    EXPECT_EQ(responder.Wait(), 1) << value;
    EXPECT_NE(responder.Log().find("WAPDECK_LISTEN is \"" + std::string(value) + "\": it must be"),
              std::string::npos)
        << responder.Log();
    EXPECT_EQ(responder.Stdout(), "") << value;
  }
}

}  // namespace
