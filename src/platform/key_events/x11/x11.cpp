#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/socket.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

// An X authorisation: the name of its protocol and its data (the cookie).
struct Authorization {
  std::string name, data;
};

// X keycodes are Linux input event codes plus 8 on every server with the usual keyboard driver.
constexpr unsigned kEvdevOffset = 8;
constexpr int kFirstTcpPort = 6000;
// How long keytick waits at the end for the server to confirm that it has taken the last events.
constexpr auto kFarewell = std::chrono::seconds(1);
// Address families of the authority file (X.h's FamilyInternet and FamilyInternet6).
constexpr unsigned short kFamilyInternet = 0, kFamilyInternet6 = 6;
// The one protocol keytick authenticates with.
constexpr std::string_view kCookieProtocol = "MIT-MAGIC-COOKIE-1";
// An authority file holds a few entries of some dozens of bytes; more is not read.
constexpr size_t kMaxAuthority = 1 << 20;

static_assert(sizeof(xcb_test_fake_input_request_t) == 36, "a FakeInput request is 36 bytes");

// The tick's FakeInput requests go out in one send on the connection's socket, which keytick
// takes over from xcb once connected: xcb's own flush polls before it writes and reads whatever
// has arrived, two system calls a tick for nothing. Nothing is read back: FakeInput has no reply,
// and keytick asks for no events. The X server keeps the keys of a client that is gone, so the
// guardian's record learns of every key event: a server that dies with the client drops what
// it has not read yet, so a key-up counts only once the server has answered after it.
class X11KeyEvents final : public KeyEvents {
 public:
  X11KeyEvents(Scope ctx, ConnectionPtr connection, uint8_t opcode, std::string quotedName,
               int64_t server, const std::optional<Authorization>& auth)
      : ctx_(std::move(ctx)),
        connection_(std::move(connection)),
        fd_(xcb_get_file_descriptor(connection_.get())),
        opcode_(opcode),
        quotedName_(std::move(quotedName)),
        record_(adoptGuardian(GuardedLayer::X11)) {
    if (record_) {
      record_->setServer(server);
      if (auth) record_->setAuthorization(auth->name, auth->data);
    }
    // A tick's key-ups and key-downs, so that queuing them never allocates.
    queued_.reserve(2 * kVocabularyKeys);
  }

  // The last events are processed before the connection closes, so that no key stays down: the
  // server answers a GetInputFocus only after them, and only then is the record cleared.
  ~X11KeyEvents() override {
    if (!connection_) return;
    xcb_get_input_focus_request_t request{};
    request.major_opcode = XCB_GET_INPUT_FOCUS;
    request.length = 1;
    if (::send(fd_, &request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof request)
      return;
    auto deadline = Scope::Clock::now() + kFarewell;
    // Errors and events come in 32 bytes, replies (type 1) in 32 and a stated length.
    std::string in;
    while (waitReadyUntil(fd_, POLLIN, deadline)) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      in.append(chunk, static_cast<size_t>(n));
      while (in.size() >= 32) {
        if (in[0] == 1) {
          if (record_ && queued_.empty()) record_->confirmed();
          return;
        }
        in.erase(0, 32);
      }
    }
  }

  void post(int64_t code, bool down) override {
    unsigned evdev = evdevCode(code);
    if (!connection_ || evdev == 0) return;
    xcb_test_fake_input_request_t request{};
    request.major_opcode = opcode_;
    request.minor_opcode = XCB_TEST_FAKE_INPUT;
    request.length = sizeof request / 4;
    request.type = down ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    request.detail = static_cast<uint8_t>(evdev + kEvdevOffset);
    // time 0 is "now"; root and device do not matter for keys.
    queued_.push_back(request);
    if (record_) record_->posting(code, down);
  }

  // Fatal, once, when the connection is found lost; quiet when ctx ends while the server is
  // not reading (the connection is dropped: nothing was lost that keytick knows of).
  void flush() override {
    if (!connection_) return;
    Sent sent = sendAll(ctx_, fd_, queued_.data(), queued_.size() * sizeof queued_[0]);
    queued_.clear();
    if (sent == Sent::All) return;
    drop();
    if (sent == Sent::Lost) fatal("lost the connection to display " + quotedName_);
  }

 private:
  void drop() {
    connection_.reset();
    queued_.clear();
  }

  Scope ctx_;
  ConnectionPtr connection_;  // empty once dropped
  int fd_;
  uint8_t opcode_;
  std::string quotedName_;
  std::vector<xcb_test_fake_input_request_t> queued_;
  HeldRecord* record_;  // nullptr without a guardian
};

// A socket to display number `number` on host ("" or "unix": this machine; the abstract socket
// first, as the servers of Linux listen there too, then the one in the file system).
UniqueFd connectToServer(const Scope& ctx, const std::string& host, int number, int* err) {
  if (host.empty() || host == "unix") {
    std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (bool abstract : {true, false}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
      auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                           (abstract ? 1 : 0));
      UniqueFd fd = connectStream(ctx, reinterpret_cast<sockaddr*>(&address), length, err);
      if (fd || *err == ECANCELED) return fd;
    }
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(kFirstTcpPort + number);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    *err = EHOSTUNREACH;
    return {};
  }
  UniqueFd fd;
  for (addrinfo* a = found; a != nullptr && !fd && *err != ECANCELED; a = a->ai_next) {
    fd = connectStream(ctx, a->ai_addr, a->ai_addrlen, err);
  }
  ::freeaddrinfo(found);
  return fd;
}

// The authority file xcb would read: XAUTHORITY, else ~/.Xauthority.
std::string authorityPath() {
  if (auto path = envLookup("XAUTHORITY")) return *path;
  auto home = envLookup("HOME");
  return home ? *home + "/.Xauthority" : "";
}

// The authority file's bytes (at most kMaxAuthority of them); "" when it cannot be opened or is
// not a regular file. Opened without blocking and checked before it is read, so that a FIFO or
// a device (/dev/zero) cannot hold keytick where a stop does not reach it.
std::string readAuthority(const std::string& path) {
  if (path.empty()) return "";
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < kMaxAuthority) {
    size_t want = std::min(sizeof chunk, kMaxAuthority - bytes.size());
    ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), chunk, want); });
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

// The entries of an authority file, one after the other: a family (two bytes, big-endian), then
// address, display number, protocol name and data, each a big-endian length of two bytes and its
// bytes.
class AuthorityEntries {
 public:
  struct Entry {
    unsigned short family;
    std::string_view address, number, name, data;
  };
  explicit AuthorityEntries(std::string_view bytes) : left_(bytes) {}

  // The next whole entry; nullopt at the end, or where the file is cut short.
  std::optional<Entry> next() {
    Entry e{};
    if (!number(&e.family) || !field(&e.address) || !field(&e.number) || !field(&e.name) ||
        !field(&e.data))
      return std::nullopt;
    return e;
  }

 private:
  bool number(unsigned short* n) {
    if (left_.size() < 2) return false;
    *n = static_cast<unsigned short>(static_cast<unsigned char>(left_[0]) << 8 |
                                     static_cast<unsigned char>(left_[1]));
    left_.remove_prefix(2);
    return true;
  }
  bool field(std::string_view* f) {
    unsigned short length = 0;
    if (!number(&length) || left_.size() < length) return false;
    *f = left_.substr(0, length);
    left_.remove_prefix(length);
    return true;
  }

  std::string_view left_;
};

// The first cookie in the authority file's bytes for address and display, as libXau matches
// them: a wild family matches any address, an entry without a display number any display.
std::optional<Authorization> findCookie(std::string_view file, unsigned short family,
                                        std::string_view address, std::string_view display) {
  AuthorityEntries entries(file);
  while (auto e = entries.next()) {
    bool addressMatches = e->family == FamilyWild || (e->family == family && e->address == address);
    bool displayMatches = e->number.empty() || e->number == display;
    if (addressMatches && displayMatches && e->name == kCookieProtocol)
      return Authorization{std::string(e->name), std::string(e->data)};
  }
  return std::nullopt;
}

// The authority file's entry for the server at the other end of fd, as xcb_connect finds it:
// by this machine's name for local connections, by the server's address otherwise.
std::optional<Authorization> findAuth(int fd, int number) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return std::nullopt;
  unsigned short family = FamilyLocal;
  std::string address;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    if ((ntohl(in.sin_addr.s_addr) >> 24) != 127) {
      family = kFamilyInternet;
      address.assign(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
    }
  } else if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (!IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) {
      family = kFamilyInternet6;
      address.assign(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
    }
  }
  if (family == FamilyLocal) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    address = host;
  }
  return findCookie(readAuthority(authorityPath()), family, address, std::to_string(number));
}

// The process id of the server at the other end of a local socket; 0 when unknown.
int64_t serverProcess(int fd) {
  // Linux's; macOS has none (LOCAL_PEERPID there), and an unknown server is taken as any.
#ifdef SO_PEERCRED
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) return peer.pid;
#endif
  (void)fd;
  return 0;
}

// What xcb writes to standard error while the object lives, kept instead: the server's reason
// when it refuses the connection, which xcb writes there, with a newline, and does not keep.
class StderrCapture {
 public:
  StderrCapture() {
    int ends[2];
    saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved_ || ::pipe2(ends, O_CLOEXEC) != 0) return;
    read_.reset(ends[0]);
    UniqueFd write(ends[1]);
    // Never blocks xcb: a reason longer than the pipe holds is cut short.
    ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(write.get(), F_SETFL, O_NONBLOCK);
    if (::dup2(write.get(), STDERR_FILENO) < 0) read_.reset();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { end(); }

  // Puts standard error back and returns what was written meanwhile.
  std::string end() {
    if (!read_) return "";
    retryOnInterrupt([&] { return ::dup2(saved_.get(), STDERR_FILENO); });
    std::string text;
    char chunk[512];
    for (ssize_t n;
         (n = retryOnInterrupt([&] { return ::read(read_.get(), chunk, sizeof chunk); })) > 0;)
      text.append(chunk, static_cast<size_t>(n));
    read_.reset();
    return text;
  }

 private:
  UniqueFd saved_, read_;
};

// The server's reason as keytick's reports give reasons: trimmed (xcb's newline and the
// reply's padding with it), its first letter in lower case, quoted if it would break the line.
std::string refusal(std::string reason) {
  const std::string blank(" \t\r\n\v\f\0", 7);
  reason.erase(0, reason.find_first_not_of(blank));
  reason.erase(reason.find_last_not_of(blank) + 1);
  if (reason.empty()) return "";
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return ": " + text::plainOrQuoted(reason);
}

// The authorisation keytick used, as the guardian's record keeps it; nullopt for none.
std::optional<Authorization> keptAuth(const HeldRecord& record) {
  if (record.authorizationName().empty()) return std::nullopt;
  return Authorization{record.authorizationName(), record.authorizationData()};
}

// openX11KeyEvents, and for the guardian (record set) nullptr when no server listens at DISPLAY
// or one other than the record's does: the keys of a server that is gone went with it. The
// guardian authenticates as keytick did, never from the file again, which may be gone.
std::unique_ptr<KeyEvents> openX11(const Scope& ctx, const HeldRecord* record) {
  std::optional<int64_t> sameServer;
  if (record) sameServer = record->server();
  auto name = envLookup("DISPLAY");
  if (!name) fatal("cannot open display: DISPLAY is not set");
  std::string quoted = text::quote(*name);
  const std::string cannotOpen = "cannot open display " + quoted;
  char* host = nullptr;
  int number = 0, screen = 0;
  if (xcb_parse_display(name->c_str(), &host, &number, &screen) == 0) fatal(cannotOpen);
  std::string hostName = host;
  std::free(host);

  int err = 0;
  UniqueFd fd = connectToServer(ctx, hostName, number, &err);
  if (!fd && err == ECANCELED) return nullptr;
  if (!fd && sameServer && (err == ECONNREFUSED || err == ENOENT)) return nullptr;
  // keytick's own want of descriptors or memory, not the display's fault.
  if (!fd && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM))
    fatal("socket: " + errnoText(err));
  if (!fd) fatal(cannotOpen);
  int64_t server = serverProcess(fd.get());
  if (sameServer && *sameServer != 0 && server != *sameServer) return nullptr;
  std::optional<Authorization> auth = record ? keptAuth(*record) : findAuth(fd.get(), number);
  xcb_auth_info_t info{};
  if (auth) {
    info = {static_cast<int>(auth->name.size()), auth->name.data(),
            static_cast<int>(auth->data.size()), auth->data.data()};
  }

  // xcb's set-up exchange and the extension query wait for answers with no way to wake them
  // but the socket's end.
  ConnectionPtr connection;
  const xcb_query_extension_reply_t* xtest = nullptr;
  std::string refused;
  {
    ShutdownOnCancel watch(ctx, fd.get());
    {
      StderrCapture capture;
      connection.reset(xcb_connect_to_fd(fd.release(), auth ? &info : nullptr));
      refused = capture.end();
    }
    if (xcb_connection_has_error(connection.get()) == 0) {
      xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
    }
  }
  if (ctx.done()) return nullptr;
  if (xcb_connection_has_error(connection.get()) != 0) fatal(cannotOpen + refusal(refused));
  if (xtest == nullptr || xtest->present == 0)
    fatal("display " + quoted + " has no XTEST extension");
  // From here on keytick writes the socket itself; xcb is not asked to write or read again, so it
  // never wants the socket back.
  uint64_t sent = 0;
  if (xcb_take_socket(
          connection.get(), [](void*) {}, nullptr, 0, &sent) == 0)
    fatal(cannotOpen);
  return std::make_unique<X11KeyEvents>(ctx, std::move(connection), xtest->major_opcode, quoted,
                                        server, auth);
}

}  // namespace

std::unique_ptr<KeyEvents> openX11KeyEvents(const Scope& ctx) { return openX11(ctx, nullptr); }

std::unique_ptr<KeyEvents> reopenX11KeyEvents(const Scope& ctx, const HeldRecord& record) {
  return openX11(ctx, &record);
}

}  // namespace keytick::platform
