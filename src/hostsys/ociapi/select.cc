// Driver and endpoint selection, and the JSON forms of the argument records.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {
namespace {

constexpr std::string_view unixScheme = "unix://";

// An unset variable and an empty one both come back as "", which lets the callers test for
// emptiness alone. The null check is needed because a std::string can't be built from a null
// pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string defaultEndpoint() {
  if (std::string v = env("QUILLFEN_OCI_ENDPOINT"); !v.empty()) return v;
  if (std::string v = env("QUILLFEN_PODMAN_SOCK"); !v.empty()) return v;
  if (const std::string host = env("CONTAINER_HOST"); host.starts_with(unixScheme))
    return host.substr(unixScheme.size());
  return std::string(DefaultSocket);
}

Result<ManagerPtr> Open(std::string_view driver, std::string_view endpoint, Duration timeout) {
  if (timeout <= Duration::zero()) timeout = DefaultTimeout;
  const std::string ep = endpoint.empty() ? defaultEndpoint() : std::string(endpoint);
  // Trimming and lowering happen here, so " Podman " reaches openDriver as "podman", which that
  // function compares exactly.
  const std::string name = ToLowerASCII(TrimSpace(driver));
  if (name.empty() || name == "auto") return openAuto(ep, timeout);
  return openDriver(name, ep, timeout);
}

// The podman error is both quoted in the message and wrapped as the cause.
Result<ManagerPtr> openAuto(std::string_view endpoint, Duration timeout) {
  auto m = newPodmanManager(endpoint, timeout);
  if (m) return m;
  return Fail(Error::Wrap("ociapi: no OCI backend available (tried podman at " +
                              std::string(endpoint) + "): " + m.error().Message(),
                          m.error()));
}

Result<ManagerPtr> openDriver(std::string_view driver, std::string_view endpoint,
                              Duration timeout) {
  if (driver == "podman" || driver == "libpod") return newPodmanManager(endpoint, timeout);
  return Fail("ociapi: unknown driver " + Quote(driver) + " (registered: podman)");
}

// The defaults for endpoint and timeout are applied again here, so this function also holds for
// callers that don't come through Open.
Result<ManagerPtr> newPodmanManager(std::string_view endpoint, Duration timeout) {
  std::string path = endpoint.empty() ? std::string(DefaultSocket) : std::string(endpoint);
  if (path.starts_with(unixScheme)) path.erase(0, unixScheme.size());
  struct stat st {};
  // stat needs a bare path, hence the scheme is removed first. It shows only that something exists
  // there, not that it is a socket or that an engine answers on it.
  if (::stat(path.c_str(), &st) != 0) {
    const Error cause = Error::FromErrno("stat " + path, errno);
    return Fail(Error::Wrap("podman socket " + path + ": " + cause.Message(), cause));
  }
  if (timeout <= Duration::zero()) timeout = DefaultTimeout;
  return std::make_shared<podmanManager>(std::move(path), timeout);
}

// json::value_from finds this overload, and those below, through the argument's namespace.
void tag_invoke(json::value_from_tag, json::value& v, const PullSpec& s) {
  json::object o;
  Put(o, "reference", s.Reference);
  PutOmitEmpty(o, "platform", s.Platform);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const RemoveImageOpts& opts) {
  json::object o;
  PutOmitEmpty(o, "force", opts.Force);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const RemoveContainerOpts& opts) {
  json::object o;
  PutOmitEmpty(o, "force", opts.Force);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const StopContainerOpts& opts) {
  json::object o;
  // A timeout of 0 is still written; only an unset one is left out.
  if (opts.TimeoutSec) Put(o, "timeoutSec", *opts.TimeoutSec);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const ListContainersFilter& f) {
  json::object o;
  // Written even when false, unlike the name and labels, which vanish when empty.
  Put(o, "all", f.All);
  PutOmitEmpty(o, "name", f.Name);
  PutOmitEmpty(o, "labels", f.Labels);
  v = std::move(o);
}

// Not the document sent to the engine, which createBody builds: here the environment stays a list
// and the keys differ, "workDir" against "work_dir" there. A new field may need adding in both.
void tag_invoke(json::value_from_tag, json::value& v, const CreateContainerSpec& s) {
  json::object o;
  Put(o, "name", s.Name);
  Put(o, "image", s.Image);
  PutOmitEmpty(o, "command", s.Command);
  PutOmitEmpty(o, "env", s.Env);
  PutOmitEmpty(o, "workDir", s.WorkDir);
  PutOmitEmpty(o, "network", s.Network);
  PutOmitEmpty(o, "networkPortId", s.NetworkPortID);
  PutOmitEmpty(o, "hostname", s.Hostname);
  PutOmitEmpty(o, "labels", s.Labels);
  PutOmitEmpty(o, "privileged", s.Privileged);
  PutOmitEmpty(o, "removeOnExit", s.RemoveOnExit);
  v = std::move(o);
}

}  // namespace quillfen::hostsys::ociapi
