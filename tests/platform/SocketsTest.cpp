#include "platform/Sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/WinsockStart.h"

namespace {

class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartSocketSystem(0, 0)); }
};

// A listening socket on 127.0.0.1 that never accepts: connections complete in the backlog.
struct Listener {
  // Binding to port 0 lets the system pick a free port, which getsockname reads back into port.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

TEST(SocketPolicyTest, ParseAddressFamilyPolicy) {
  // Matching ignores case but needs the whole word; anything else, including an empty text, gives
  // 0.
  const struct {
    const char* text;
    AddressFamilyPolicy policy;
  } kCases[] = {{"OnlyIpv4", 3}, {"onlyipv4", 3}, {"ONLYIPV4", 3}, {"Ipv6ThenIpv4", 1}, {"ipv6thenipv4", 1},
                {"OnlyIpv", 0},  {"OnlyIpv4x", 0}, {"", 0},         {"Ipv6", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAddressFamilyPolicy(CStringRange(c.text)), c.policy);
  }
}

TEST(SocketPolicyTest, LocalAndLoopbackNames) {
  // ..LocalMachine and the loopback literals count as local, but the name localhost does not.
  EXPECT_TRUE(IsLocalHostName(LiteralRange("..LocalMachine")));
  EXPECT_TRUE(IsLocalHostName(LiteralRange("127.0.0.1")));
  EXPECT_TRUE(IsLocalHostName(LiteralRange("::1")));
  EXPECT_FALSE(IsLocalHostName(LiteralRange("localhost")));
  EXPECT_TRUE(IsOwnHostName(LiteralRange("..localmachine"), false));
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  // The machine's own host name counts as own only when the second argument is true.
  EXPECT_TRUE(IsOwnHostName(CStringRange(name), true));
  EXPECT_FALSE(IsOwnHostName(CStringRange(name), false));
  const struct {
    const char* text;
    bool loopback;
  } kAddresses[] = {{"127.0.0.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:127.0.0.2", false},
                    {"127.0.0.2", false}, {"::2", false}};
  for (const auto& c : kAddresses) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsLoopbackAddress(TryParseIpAddress(CStringRange(c.text))), c.loopback);
  }
}

TEST(SocketErrorTest, CodesRaiseTheirTypes) {
  // Each errno maps to a code, which CheckSocketResult(-1) reads back after SetLastSocketError and
  // turns into an exception; EINTR and EINPROGRESS both raise SocketBusyError, and codes without a
  // type of their own raise SocketError carrying the code.
  const struct {
    int err;
    std::int32_t code;
  } kCases[] = {{EADDRINUSE, 10048}, {EINTR, 10004}, {EINPROGRESS, 10036}, {EMFILE, 10024},
                {ECONNREFUSED, 10061}, {EAGAIN, 10060}, {ECONNRESET, 10054}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    ASSERT_EQ(SocketErrorFromErrno(c.err), c.code);
    SetLastSocketError(c.code);
    try {
      CheckSocketResult(-1);
      ADD_FAILURE() << "nothing raised";
    } catch (const SocketAddrInUse&) {
      EXPECT_EQ(c.code, 10048);
    } catch (const SocketBusyError&) {
      EXPECT_TRUE(c.code == 10004 || c.code == 10036);
    } catch (const SocketFileLimit&) {
      EXPECT_EQ(c.code, 10024);
    } catch (const SocketError& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
  }
  // A result of 0 raises nothing, whatever the last error.
  EXPECT_NO_THROW(CheckSocketResult(0));
  // The code 10061 appears in the text as hex 0x274d.
  EXPECT_EQ(std::string(SocketError(10061).Text().View()),
            "Socket Error: Windows Error 0x274d: The connection was refused by the remote host.");
}

TEST_F(SocketsTest, ResolutionByPolicy) {
  {
    // With no host, policy 3 and the sixth argument 0, one IPv4 loopback address comes back, and
    // the next call returns 0 as none remain.
    AddressResolver resolver(TextRange(), 8080, 3, false, 0, kSocketProtocolTcp, kSocketTypeStream);
    SocketList list;
    ASSERT_EQ(resolver.Next(list), kSocketFamilyIPv4);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.Front().Port(), 8080);
    EXPECT_TRUE(IsLoopbackAddress(list.Front().Address()));
    EXPECT_EQ(resolver.Next(list), 0);
  }
  {
    // With the sixth argument 1 the address is not loopback and keeps port 0.
    AddressResolver passive(TextRange(), 0, 3, false, 1, kSocketProtocolTcp, kSocketTypeStream);
    SocketList list;
    ASSERT_EQ(passive.Next(list), kSocketFamilyIPv4);
    EXPECT_FALSE(IsLoopbackAddress(list.Front().Address()));
    EXPECT_EQ(list.Front().Port(), 0);
  }
  {
    // A dual-stack socket reaches IPv4 through the mapped IPv6 form.
    AddressResolver mapped(LiteralRange("127.0.0.1"), 80, 3, true, 0, kSocketProtocolTcp, kSocketTypeStream);
    SocketList list;
    ASSERT_EQ(mapped.Next(list), kSocketFamilyIPv4);
    // The entry is an IPv6 address of length 28, the size of sockaddr_in6, while Next still
    // reports IPv4 as the family resolved.
    EXPECT_EQ(list.Front().family, kSocketFamilyIPv6);
    EXPECT_EQ(list.Front().length, 28u);
    EXPECT_TRUE(list.Front().ipv4Mapped);
    EXPECT_TRUE(IsLoopbackAddress(list.Front().Address()));
  }
  {
    // Policy 0 leaves the family open, so only a non-zero family is required.
    AddressResolver named(LiteralRange("localhost"), 443, 0, false, 0, kSocketProtocolTcp, kSocketTypeStream);
    SocketList list;
    const std::int32_t family = named.Next(list);
    ASSERT_NE(family, 0);
    EXPECT_EQ(list.Front().Port(), 443);
  }
  const std::vector<std::int32_t> ipv4Only = FamilyOrder(3);
  ASSERT_EQ(ipv4Only.size(), 1u);
  EXPECT_EQ(ipv4Only[0], kSocketFamilyIPv4);
  EXPECT_TRUE(FamilyOrder(2).size() <= 1u);
}

TEST_F(SocketsTest, ConnectTimeoutsAndCloseFromAnotherThread) {
  Listener listener;
  // 30000000 becomes a 30-second receive timeout, so Timeout takes microseconds; without CreateNow
  // no socket exists until Connect.
  std::unique_ptr<ClientSocket> socket = SocketOptions().Timeout(30000000).DualStack(false).Create();
  EXPECT_EQ(socket->Handle(), -1);
  // The unopened socket reports kWSAENOTSOCK.
  EXPECT_EQ(socket->LastError(), kWSAENOTSOCK);
  AddressResolver resolver(LiteralRange("127.0.0.1"), listener.port, 3, false, 0, kSocketProtocolTcp,
                           kSocketTypeStream);
  SocketList list;
  ASSERT_EQ(resolver.Next(list), kSocketFamilyIPv4);
  ASSERT_TRUE(socket->Connect(list.Front()));
  EXPECT_TRUE(socket->Connected());
  timeval tv{};
  socklen_t length = sizeof tv;
  ASSERT_EQ(::getsockopt(socket->Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
  EXPECT_EQ(tv.tv_sec, 30);

  // A receive that would wait 30 seconds ends as soon as another thread closes the socket.
  const int handle = socket->Handle();
  long result = 1;
  std::thread receiver([&] {
    char buffer[16];
    result = ReceiveOnSocket(handle, buffer, sizeof buffer);
  });
  // The pause gives the receiver time to block before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  socket->Close();
  receiver.join();
  // The receive must end well before its 30-second timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LE(result, 0);
  EXPECT_EQ(socket->Handle(), -1);
  EXPECT_FALSE(socket->Connected());

  // A port nobody listens on: the call reports, the socket is closed again.
  const std::uint16_t freePort = listener.port;
  ::close(listener.fd);
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  SocketList again;
  AddressResolver refused(LiteralRange("127.0.0.1"), freePort, 3, false, 0, kSocketProtocolTcp, kSocketTypeStream);
  ASSERT_EQ(refused.Next(again), kSocketFamilyIPv4);
  // The failed connect records kWSAECONNREFUSED and closes the socket it made.
  EXPECT_FALSE(socket->Connect(again.Front()));
  EXPECT_EQ(socket->LastError(), kWSAECONNREFUSED);
  EXPECT_EQ(socket->Handle(), -1);

  // CreateNow makes the socket at once, and a timeout of 0 leaves the receive timeout at zero.
  std::unique_ptr<ClientSocket> untimed = SocketOptions().Timeout(0).DualStack(false).CreateNow(true).Create();
  ASSERT_GE(untimed->Handle(), 0);
  ASSERT_EQ(::getsockopt(untimed->Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
}

}  // namespace
