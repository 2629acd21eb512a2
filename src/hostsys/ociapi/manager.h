// Manager puts the OCI engine (the daemon that stores, pulls and runs images)
// behind one interface, so the tools never speak an engine's protocol. Open
// picks a driver by name and an endpoint and answers a ready manager. The one
// driver speaks the Podman REST API over a Unix-domain socket.
//
// Ownership and threads: a manager is built once and shared; every operation
// may run on many threads at once (the Podman driver keeps a small pool of
// idle connections under its own lock). Operations are awaited: they wait on
// the awaiting coroutine's executor, so a caller on an I/O thread holds no
// thread while the engine works, and a terminal cancellation of the awaiting
// coroutine ends them at once. PullImage alone blocks, for as long as the
// download takes: its caller runs it on a worker. The timeout bounds a whole
// operation, every path it tries included. No operation logs; errors go back
// to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json.h"
#include "domain/domain.h"
#include "hostsys/ociapi/unix_http.h"

namespace quillfen::hostsys::ociapi {

using Duration = std::chrono::nanoseconds;

// The bound on each engine call, all its exchanges and path fallbacks
// together, when the caller gives none.
inline constexpr Duration DefaultTimeout = std::chrono::seconds(30);
// The socket used when neither the caller nor the environment names one.
inline constexpr std::string_view DefaultSocket = "/var/run/podman/podman.sock";

// ImageLayer is one step of an image's history, newest first, as the
// engine tells it: the step's layer ("<missing>" for a step that made
// none), when and by what command it was made, its size and comment.
struct ImageLayer {
  std::string ID;
  int64_t CreatedAtEpochMs = 0;
  std::string CreatedBy;
  int64_t SizeBytes = 0;
  std::string Comment;
};
void tag_invoke(const json::value_from_tag&, json::value& v, const ImageLayer& l);

struct PullSpec {
  std::string Reference;
  std::string Platform;  // "os/arch"; empty: the engine's default
};

// PullWatch lets the caller follow a pull while it runs and stop it early;
// both parts are optional.
struct PullWatch {
  // OnProgress sees the text of each progress line the engine streams, in
  // order, on the pulling thread. It must return quickly: the pull waits.
  std::function<void(std::string_view text)> OnProgress;
  // CancelFd, when not negative, is a descriptor the caller makes readable
  // to stop the pull: the wait ends at once and the engine connection is
  // closed, never reused. The caller owns it.
  int CancelFd = -1;
};

// ErrPullCancelled is the cause of a pull stopped through its watch.
inline const Error ErrPullCancelled = Error::New("pull cancelled");

struct RemoveImageOpts {
  bool Force = false;
};

struct RemoveContainerOpts {
  bool Force = false;
};

struct StopContainerOpts {
  std::optional<int64_t> TimeoutSec;  // absent: the engine's default
};

struct ListContainersFilter {
  bool All = false;
  std::string Name;
  std::vector<std::string> Labels;  // "key" or "key=value"
};

using NetworkMode = std::string;

struct CreateContainerSpec {
  std::string Name;
  std::string Image;
  std::vector<std::string> Command;
  std::vector<std::string> Env;  // "KEY=value"
  std::string WorkDir;
  NetworkMode Network;
  std::string NetworkPortID;
  std::string Hostname;
  std::map<std::string, std::string> Labels;
  bool Privileged = false;
  bool RemoveOnExit = false;
};

void tag_invoke(json::value_from_tag, json::value& v, const PullSpec& s);
void tag_invoke(json::value_from_tag, json::value& v, const RemoveImageOpts& o);
void tag_invoke(json::value_from_tag, json::value& v, const RemoveContainerOpts& o);
void tag_invoke(json::value_from_tag, json::value& v, const StopContainerOpts& o);
void tag_invoke(json::value_from_tag, json::value& v, const ListContainersFilter& f);
void tag_invoke(json::value_from_tag, json::value& v, const CreateContainerSpec& s);

class Manager {
 public:
  virtual ~Manager() = default;

  // Backend is the driver's identifier ("podman").
  virtual std::string Backend() const = 0;
  // Arguments are taken by value: they live in the operation's frame. An
  // answer above a few KiB is decoded through `offload`.
  virtual boost::asio::awaitable<Result<domain::Container>> CreateContainer(
      CreateContainerSpec spec) = 0;
  virtual boost::asio::awaitable<Result<domain::Container>> InspectContainer(std::string id) = 0;
  virtual boost::asio::awaitable<Result<domain::Image>> InspectImage(std::string ref,
                                                                     Offloader offload = {}) = 0;
  virtual boost::asio::awaitable<Result<std::vector<domain::Container>>> ListContainers(
      ListContainersFilter filter) = 0;
  virtual boost::asio::awaitable<Result<std::vector<domain::Image>>> ListImages(
      Offloader offload = {}) = 0;
  // ImageHistory answers the steps that made the image `ref`.
  virtual boost::asio::awaitable<Result<std::vector<ImageLayer>>> ImageHistory(
      std::string ref, Offloader offload = {}) = 0;
  virtual boost::asio::awaitable<Result<void>> Ping() = 0;
  // PullImage blocks until the pull is done, stopped through `watch` or
  // past its bounds.
  virtual Result<domain::Image> PullImage(const PullSpec& spec, const PullWatch& watch) = 0;
  Result<domain::Image> PullImage(const PullSpec& spec) { return PullImage(spec, PullWatch{}); }
  virtual boost::asio::awaitable<Result<void>> RemoveContainer(std::string id,
                                                               RemoveContainerOpts opts) = 0;
  virtual boost::asio::awaitable<Result<void>> RemoveImage(std::string ref,
                                                           RemoveImageOpts opts) = 0;
  virtual boost::asio::awaitable<Result<void>> StartContainer(std::string id) = 0;
  virtual boost::asio::awaitable<Result<void>> StopContainer(std::string id,
                                                             StopContainerOpts opts) = 0;
};

using ManagerPtr = std::shared_ptr<Manager>;

// Open chooses the driver ("", "auto", "podman" or "libpod", trimmed and in
// any letter case) and the endpoint (empty: from the environment, see
// defaultEndpoint). A timeout of zero or less means DefaultTimeout. Only the
// socket's existence is checked here; whether an engine answers is first
// learnt by Ping or the first request.
Result<ManagerPtr> Open(std::string_view driver, std::string_view endpoint, Duration timeout);

}  // namespace quillfen::hostsys::ociapi
