// Package-private parts of the engine layer: driver selection steps, the
// Podman driver and its text helpers and mappers. Tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostsys/ociapi/manager.h"
#include "hostsys/ociapi/unix_http.h"

namespace quillfen::hostsys::ociapi {

// defaultEndpoint: QUILLFEN_OCI_ENDPOINT, else QUILLFEN_PODMAN_SOCK (each
// only when not empty, returned unchanged), else what follows "unix://" in
// CONTAINER_HOST, else DefaultSocket.
std::string defaultEndpoint();
Result<ManagerPtr> openAuto(std::string_view endpoint, Duration timeout);
Result<ManagerPtr> openDriver(std::string_view driver, std::string_view endpoint,
                              Duration timeout);
// newPodmanManager strips one "unix://" prefix, checks that something exists
// at the path and builds the driver; it does not contact the engine.
Result<ManagerPtr> newPodmanManager(std::string_view endpoint, Duration timeout);

// One entry of an image listing, as the engine sends it.
struct podmanImageJSON {
  std::string Id;
  std::vector<std::string> Names;
  std::string Digest;
  int64_t Size = 0;
};

// The document of one image, as the engine sends it.
struct podmanImageInspectJSON {
  std::string Id;
  std::string Digest;
  std::vector<std::string> Names;
  int64_t Size = 0;
  std::string Os;
  std::string Architecture;
  std::vector<std::string> RepoTags;
};

domain::Image mapPodmanImage(const podmanImageJSON& in);
domain::Image mapPodmanImageInspect(const podmanImageInspectJSON& in);

// urlQueryEscape keeps the unreserved characters (ASCII letters, digits and
// "-._~") and writes every other byte as %XX (upper-case hex).
std::string urlQueryEscape(std::string_view s);
// pathEscape escapes a path segment as urlQueryEscape does a query value:
// "/" becomes %2F, so a reference stays one segment; "." and ".." become
// %2E and %2E%2E, so neither is taken as a step of the path.
std::string pathEscape(std::string_view s);
// refuseControlBytes fails, naming `what` and quoting the text, when client
// text bound for a request holds a control byte (below 0x20, or 0x7F): no
// image or container name holds one, so it is refused before the engine is
// asked rather than sent escaped.
Result<void> refuseControlBytes(std::string_view what, std::string_view text);
// truncate cuts text longer than `limit` bytes at a character boundary at or
// below the limit and appends "…".
std::string truncate(std::string_view s, size_t limit);

// How long a pull may run in all; each wait for more of its progress is
// bounded by the manager's timeout.
inline constexpr Duration pullOverall = std::chrono::minutes(30);

// bodyDecoder reads the body of a 200 answer to a GET. Begin, when set,
// comes before each attempt; Feed, when set, sees the body piece by piece as
// it arrives (false stops reading) and End is given nothing; else End is
// given the whole body. End decides: an error there is the attempt's.
struct bodyDecoder {
  std::function<void()> Begin;
  unixHTTPClient::bodySink Feed;
  std::function<Result<void>(std::string_view body)> End;
};

// answerCheck looks into an answer whose status says success, for engines
// that tell a failure in the body.
using answerCheck = Result<void> (*)(const httpResponse&);

// podmanManager is the Podman driver: every request goes to the engine's
// socket through one pooled HTTP client. Both members are set once.

class podmanManager final : public Manager {
 public:
  podmanManager(std::string endpoint, Duration timeout, Duration pullBound = pullOverall);

  const std::string& Endpoint() const { return endpoint_; }
  const unixHTTPClient& HTTP() const { return *http_; }

  std::string Backend() const override { return "podman"; }
  boost::asio::awaitable<Result<domain::Container>> CreateContainer(
      CreateContainerSpec spec) override;
  boost::asio::awaitable<Result<domain::Container>> InspectContainer(std::string id) override;
  boost::asio::awaitable<Result<domain::Image>> InspectImage(std::string ref,
                                                             Offloader offload = {}) override;
  boost::asio::awaitable<Result<std::vector<domain::Container>>> ListContainers(
      ListContainersFilter filter) override;
  boost::asio::awaitable<Result<std::vector<domain::Image>>> ListImages(
      Offloader offload = {}) override;
  boost::asio::awaitable<Result<std::vector<ImageLayer>>> ImageHistory(
      std::string ref, Offloader offload = {}) override;
  boost::asio::awaitable<Result<void>> Ping() override;
  using Manager::PullImage;
  Result<domain::Image> PullImage(const PullSpec& spec, const PullWatch& watch) override;
  boost::asio::awaitable<Result<void>> RemoveContainer(std::string id,
                                                       RemoveContainerOpts opts) override;
  boost::asio::awaitable<Result<void>> RemoveImage(std::string ref,
                                                   RemoveImageOpts opts) override;
  boost::asio::awaitable<Result<void>> StartContainer(std::string id) override;
  boost::asio::awaitable<Result<void>> StopContainer(std::string id,
                                                     StopContainerOpts opts) override;

 private:
  using Deadline = unixHTTPClient::Deadline;
  // getJSON GETs each path in turn until one answers 200 and `decode`
  // takes its body; only the last attempt's error survives. All paths
  // share `deadline` (zero: the timeout from now), and once it has passed,
  // or the call was cancelled, no further path is tried. A whole body above
  // offloadAbove goes to `End` through `offload`.
  boost::asio::awaitable<Result<void>> getJSON(const std::vector<std::string>& paths,
                                               const bodyDecoder& decode, Deadline deadline = {},
                                               const Offloader& offload = {});
  // sendOK sends `method` to each path in turn until one answers 2xx (or
  // `alsoOK`, for a change the engine finds already made) and `check`, when
  // set, finds nothing wrong in that answer; else it tries the next path,
  // by one deadline as getJSON.
  boost::asio::awaitable<Result<httpResponse>> sendOK(std::string_view method,
                                                      const std::vector<std::string>& paths,
                                                      std::string_view body = {}, int alsoOK = 0,
                                                      answerCheck check = nullptr);
  boost::asio::awaitable<Result<void>> deleteOK(const std::vector<std::string>& paths,
                                                answerCheck check = nullptr);
  // pullOnce sends one pull request and reads its progress to the end.
  struct pullAttempt {
    Result<void> Outcome;
    bool TryNext = false;  // no answer, or a refusal: another path may serve
  };
  pullAttempt pullOnce(const std::string& path, const PullWatch& watch);

  const std::string endpoint_;
  const std::unique_ptr<unixHTTPClient> http_;
  const Duration pullBound_;
};

}  // namespace quillfen::hostsys::ociapi
