// The container side of the Podman driver, over the engine's libpod
// container endpoints. No tool of this service calls it yet (its containers
// are jails); it is here so the driver fills the whole engine interface.
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {

namespace net = boost::asio;

namespace {

// The versioned path first, then the unversioned one, as for images.
std::vector<std::string> containerPaths(std::string_view rest) {
  // `rest` brings its own leading slash and may end in a query, so the two candidates differ only
  // in their prefix: "/create" gives "/v5.0.0/libpod/containers/create" and
  // "/libpod/containers/create".
  return {"/v5.0.0/libpod/containers" + std::string(rest),
          "/libpod/containers" + std::string(rest)};
}

// What the engine answers a start of a running or a stop of a stopped container.
constexpr int notModified = 304;

// The engine routes no word of its own where these paths put an id (alone
// after DELETE .../containers/, or before "/json", "/start" or "/stop"), so
// an escaped id is always read as a container's name or id.
std::string idSegment(std::string_view id) { return "/" + pathEscape(id); }

// One entry of the engine's container listing.
Result<domain::Container> decodeListedContainer(std::string_view raw) {
  // The listing gives an array of names and a plain string for the state, where the engine's
  // document of one container has a single name and nests the status in an object. Hence two
  // decoders that fill the same record.
  std::string id, image, state;
  std::vector<std::string> names;
  std::map<std::string, std::string> labels;
  if (auto r = DecodeObject(raw, {{"Id", &id},
                                  {"Names", &names},
                                  {"Image", &image},
                                  {"State", &state},
                                  {"Labels", &labels}});
      !r)
    return Fail(r.error());
  domain::Container c;
  c.Meta.ID = id;
  // Only the first name is kept. The check for none matters, as front() on an empty vector is
  // undefined.
  c.Meta.Name = names.empty() ? "" : names.front();
  // A label becomes one tag, in key order since the map is sorted: {"b": "", "a": "1"} gives
  // "a=1", then "b" with no equals sign.
  for (const auto& [k, v] : labels) c.Meta.Tags.push_back(v.empty() ? k : k + "=" + v);
  c.Image = image;
  c.Status = state;
  return c;
}

// The engine's document of one container.
Result<domain::Container> decodeInspectedContainer(std::string_view raw) {
  std::string id, name, imageName, status;
  std::map<std::string, std::string> labels;
  // Status sits inside State and the labels inside Config, so each of these gets a nested decoder
  // that takes the raw inner text and fills a local captured by reference. An error inside either
  // fails the whole decode.
  if (auto r = DecodeObject(
          raw, {{"Id", &id},
                {"Name", &name},
                {"ImageName", &imageName},
                {"State", DecodeFunc([&status](std::string_view s) {
                   return DecodeObject(s, {{"Status", &status}});
                 })},
                {"Config", DecodeFunc([&labels](std::string_view s) {
                   return DecodeObject(s, {{"Labels", &labels}});
                 })}});
      !r)
    return Fail(r.error());
  domain::Container c;
  c.Meta.ID = id;
  c.Meta.Name = name;
  // The same tag form as in the listing, so a container carries its labels alike whichever call
  // returned it. Change both together.
  for (const auto& [k, v] : labels) c.Meta.Tags.push_back(v.empty() ? k : k + "=" + v);
  c.Image = imageName;
  c.Status = status;
  return c;
}

// createBody is the engine's creation document: environment entries become
// a map, and the network mode its namespace setting.
Result<std::string> createBody(const CreateContainerSpec& s) {
  // Name and image are written even when empty; the other settings appear only when they are set.
  json::object o;
  Put(o, "name", s.Name);
  Put(o, "image", s.Image);
  PutOmitEmpty(o, "command", s.Command);
  std::map<std::string, std::string> env;
  for (const std::string& kv : s.Env) {
    const size_t eq = kv.find('=');
    // The split is at the first equals sign: "A=b=c" gives A the value "b=c". With none, npos
    // makes substr take the whole entry as the key, and the value is empty. A key given twice
    // keeps its last value.
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  PutOmitEmpty(o, "env", env);
  PutOmitEmpty(o, "work_dir", s.WorkDir);
  PutOmitEmpty(o, "hostname", s.Hostname);
  PutOmitEmpty(o, "labels", s.Labels);
  PutOmitEmpty(o, "privileged", s.Privileged);
  PutOmitEmpty(o, "remove", s.RemoveOnExit);
  // The mode goes inside an object of its own. Without a network the key is left out altogether,
  // not sent with an empty mode.
  if (!s.Network.empty()) {
    json::object netns;
    Put(netns, "nsmode", s.Network);
    o["netns"] = std::move(netns);
  }
  return EncodeJSON(o);
}

}  // namespace

namespace {

// containerQuery is the query of a listing under `filter`.
Result<std::string> containerQuery(const ListContainersFilter& filter) {
  if (auto r = refuseControlBytes("container name filter", filter.Name); !r) return Fail(r.error());
  for (const std::string& label : filter.Labels)
    if (auto r = refuseControlBytes("container label filter", label); !r) return Fail(r.error());
  std::map<std::string, std::vector<std::string>> filters;
  if (!filter.Name.empty()) filters["name"] = {filter.Name};
  if (!filter.Labels.empty()) filters["label"] = filter.Labels;
  std::string query = std::string("?all=") + (filter.All ? "true" : "false");
  if (!filters.empty()) {
    auto encoded = EncodeJSON(json::value_from(filters));
    if (!encoded) return Fail(encoded.error());
    query += "&filters=" + urlQueryEscape(*encoded);
  }
  return query;
}

Result<std::vector<domain::Container>> decodeContainerListing(std::string_view body) {
  auto entries = RawElements(body);
  if (!entries) return Fail(entries.error());
  std::vector<domain::Container> list;
  for (std::string_view raw : *entries) {
    auto c = decodeListedContainer(raw);
    if (!c) return Fail(c.error());
    list.push_back(std::move(*c));
  }
  return list;
}

Result<void> checkContainerID(std::string_view id) {
  if (id.empty()) return Fail("ociapi: container id required");
  return refuseControlBytes("container id", id);
}

}  // namespace

net::awaitable<Result<std::vector<domain::Container>>> podmanManager::ListContainers(
    ListContainersFilter filter) {
  auto query = containerQuery(filter);
  if (!query) co_return Fail(query.error());
  std::vector<domain::Container> out;
  const std::vector<std::string> paths = containerPaths("/json" + *query);
  const bodyDecoder decode{.End = [&out](std::string_view body) -> Result<void> {
    auto list = decodeContainerListing(body);
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  }};
  auto got = co_await getJSON(paths, decode);
  if (!got) co_return Fail(got.error());
  co_return out;
}

net::awaitable<Result<domain::Container>> podmanManager::InspectContainer(std::string id) {
  if (auto r = checkContainerID(id); !r) co_return Fail(r.error());
  domain::Container found;
  const std::vector<std::string> paths = containerPaths(idSegment(id) + "/json");
  const bodyDecoder decode{.End = [&found](std::string_view body) -> Result<void> {
    auto c = decodeInspectedContainer(body);
    if (!c) return Fail(c.error());
    found = std::move(*c);
    return {};
  }};
  auto got = co_await getJSON(paths, decode);
  if (!got) co_return Fail(got.error());
  co_return found;
}

net::awaitable<Result<domain::Container>> podmanManager::CreateContainer(
    CreateContainerSpec spec) {
  if (spec.Image.empty()) co_return Fail("ociapi: container image required");
  auto body = createBody(spec);
  if (!body) co_return Fail(body.error());
  const std::vector<std::string> paths = containerPaths("/create");
  auto res = co_await sendOK("POST", paths, *body);
  if (!res) co_return Fail(res.error());
  std::string id;
  if (auto r = DecodeObject(res->Body, {{"Id", &id}}); !r) co_return Fail(r.error());
  if (id.empty()) co_return Fail("podman POST create: the engine answered no container id");
  Result<domain::Container> created = co_await InspectContainer(std::move(id));
  co_return created;
}

net::awaitable<Result<void>> podmanManager::StartContainer(std::string id) {
  if (auto r = checkContainerID(id); !r) co_return Fail(r.error());
  const std::vector<std::string> paths = containerPaths(idSegment(id) + "/start");
  auto res = co_await sendOK("POST", paths, {}, notModified);
  if (!res) co_return Fail(res.error());
  co_return Result<void>();
}

net::awaitable<Result<void>> podmanManager::StopContainer(std::string id, StopContainerOpts opts) {
  if (auto r = checkContainerID(id); !r) co_return Fail(r.error());
  const std::string query = opts.TimeoutSec ? "?timeout=" + std::to_string(*opts.TimeoutSec) : "";
  const std::vector<std::string> paths = containerPaths(idSegment(id) + "/stop" + query);
  auto res = co_await sendOK("POST", paths, {}, notModified);
  if (!res) co_return Fail(res.error());
  co_return Result<void>();
}

net::awaitable<Result<void>> podmanManager::RemoveContainer(std::string id,
                                                            RemoveContainerOpts opts) {
  if (auto r = checkContainerID(id); !r) co_return Fail(r.error());
  const std::vector<std::string> paths =
      containerPaths(idSegment(id) + (opts.Force ? "?force=true" : ""));
  Result<void> removed = co_await deleteOK(paths);
  co_return removed;
}

}  // namespace quillfen::hostsys::ociapi
