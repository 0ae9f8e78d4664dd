#include "platform/key_events/wayland/wayland_requests.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <string>
#include <thread>

#include "platform/fd.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace keytick::platform {
namespace {

struct SocketPair {
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client.reset(ends[0]);
    server.reset(ends[1]);
  }
  // What the client end has sent so far.
  std::string received() const {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(server.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
  }
  UniqueFd client, server;
};

struct Disconnect {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

TEST(WaylandRequests, AreTheBytesLibwaylandWouldSend) {
  SocketPair pair;
  std::unique_ptr<wl_display, Disconnect> display(wl_display_connect_to_fd(pair.client.get()));
  ASSERT_TRUE(display);
  // A keyboard object on keytick's side only: creating the proxy sends nothing.
  auto* keyboard = reinterpret_cast<zwp_virtual_keyboard_v1*>(wl_proxy_create(
      reinterpret_cast<wl_proxy*>(display.get()), &zwp_virtual_keyboard_v1_interface));
  ASSERT_NE(keyboard, nullptr);
  const uint32_t keys[][3] = {{1000, 30, 1}, {1000, 30, 0}, {0xffffffff, 53, 1}};
  for (const auto& k : keys) zwp_virtual_keyboard_v1_key(keyboard, k[0], k[1], k[2]);
  ASSERT_GE(wl_display_flush(display.get()), 0);
  std::string theirs = pair.received();
  ASSERT_EQ(theirs.size(), 3u * 20);

  WaylandRequests requests(15);
  uint32_t id = wl_proxy_get_id(reinterpret_cast<wl_proxy*>(keyboard));
  for (const auto& k : keys) requests.add(id, ZWP_VIRTUAL_KEYBOARD_V1_KEY, {k[0], k[1], k[2]});
  EXPECT_EQ(requests.send(Scope(), pair.client.get()), Sent::All);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(pair.received(), theirs);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard));
  pair.client.release();  // the display's now
}

TEST(WaylandRequests, APeerGoneIsLostAndOneNotReadingIsDroppedAtTheEndOfTheScope) {
  {
    SocketPair pair;
    pair.server.reset();
    WaylandRequests requests(5);
    requests.add(3, 1, {0, 30, 1});
    EXPECT_EQ(requests.send(Scope(), pair.client.get()), Sent::Lost);
  }
  SocketPair pair;
  Scope ctx;
  // More than the socket holds, so that the send waits for a reader that never comes.
  WaylandRequests requests(0);
  for (int i = 0; i < 1 << 16; ++i) requests.add(3, 1, {0, 30, 1});
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_EQ(requests.send(ctx, pair.client.get()), Sent::Dropped);
  canceller.join();
  EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace keytick::platform
