// Name lookups with a hard deadline. c-ares reads the hosts file and the
// resolver configuration itself and runs on our own poll loop, so a lookup
// ends when the deadline passes instead of when the system resolver gives up.
#include <ares.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "agent/internal.h"

namespace quillfen::agent {
namespace {

// addressText is the text form of an IPv4 or IPv6 socket address.
std::optional<std::string> addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  const void* addr = nullptr;
  if (sa->sa_family == AF_INET)
    addr = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  else if (sa->sa_family == AF_INET6)
    addr = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (addr == nullptr || inet_ntop(sa->sa_family, addr, buf, sizeof buf) == nullptr)
    return std::nullopt;
  return std::string(buf);
}

struct pendingLookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onLookup(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* p = static_cast<pendingLookup*>(arg);
  p->done = true;
  p->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (auto text = addressText(n->ai_addr)) p->addrs.push_back(std::move(*text));
  }
  ares_freeaddrinfo(result);
}

int millisUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// runUntil drives the channel's sockets and timers until the lookup finishes
// or the deadline passes.
void runUntil(ares_channel channel, const pendingLookup& pending, Deadline deadline) {
  while (!pending.done) {
    const int left = millisUntil(deadline);
    if (left == 0) return;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval maxWait{left / 1000, (left % 1000) * 1000};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &maxWait, &wait);
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    if (poll(fds, n, waitMs) < 0 && errno != EINTR) return;
    for (nfds_t i = 0; i < n; ++i) {
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // expire timed-out queries
  }
}

}  // namespace

Result<std::vector<std::string>> realLookupHost(Deadline deadline, std::string_view name) {
  const std::string host(name);
  const std::string what = "agent: lookup " + host;
  if (millisUntil(deadline) == 0) return Fail(what + ": deadline passed");

  static std::once_flag initOnce;
  std::call_once(initOnce, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  // The candidates are already qualified: search domains would only look up
  // names nobody asked about.
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  int optmask = ARES_OPT_FLAGS;
  std::string resolvConf = hooks().resolvConf;
  if (!resolvConf.empty()) {
    options.resolvconf_path = resolvConf.data();
    optmask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel channel = nullptr;
  if (const int rc = ares_init_options(&channel, &options, optmask); rc != ARES_SUCCESS)
    return Fail(what + ": " + ares_strerror(rc));

  // ARES_AI_ENVHOSTS lets CARES_HOSTS name another hosts file, as c-ares
  // documents; otherwise the system's hosts file is read. The order of the
  // addresses does not matter here, so c-ares need not probe routes to sort them.
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_ENVHOSTS | ARES_AI_NOSORT;
  pendingLookup pending;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onLookup, &pending);
  runUntil(channel, pending, deadline);
  const bool timedOut = !pending.done;
  ares_destroy(channel);  // completes an unfinished lookup with ARES_EDESTRUCTION

  if (timedOut) return Fail(what + ": deadline passed");
  if (pending.status == ARES_ENOTFOUND || pending.status == ARES_ENODATA)
    return Fail(Error::Wrap(what + ": " + ErrNameNotFound.Message(), ErrNameNotFound));
  if (pending.status != ARES_SUCCESS) return Fail(what + ": " + ares_strerror(pending.status));
  return std::move(pending.addrs);
}

Result<std::vector<std::string>> realInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno("agent: interface addresses", errno));
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Link-layer and other non-IP entries have no address to match.
    if (ifa->ifa_addr == nullptr) continue;
    if (auto text = addressText(ifa->ifa_addr)) out.push_back(std::move(*text));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quillfen::agent
