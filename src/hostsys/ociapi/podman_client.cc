// The image side of the Podman driver. Each operation tries a short list of
// API paths in order (versioned libpod paths first, then unversioned and
// compatible ones) so one client serves several engine versions; only the
// last attempt's error survives.
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {
namespace {

constexpr std::string_view hexUpper = "0123456789ABCDEF";
constexpr size_t getErrorLimit = 120;
constexpr size_t sendErrorLimit = 200;
// A progress line longer than this is skipped rather than held whole.
constexpr size_t maxProgressLine = 1 << 20;

bool queryKeeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '/';
}

Result<podmanImageJSON> decodeListEntry(std::string_view raw) {
  podmanImageJSON e;
  if (auto r = DecodeObject(raw, {{"Id", &e.Id},
                                  {"Names", &e.Names},
                                  {"Digest", &e.Digest},
                                  {"Size", &e.Size}});
      !r)
    return Fail(r.error());
  return e;
}

Result<podmanImageInspectJSON> decodeInspect(std::string_view raw) {
  podmanImageInspectJSON d;
  if (auto r = DecodeObject(raw, {{"Id", &d.Id},
                                  {"Digest", &d.Digest},
                                  {"Names", &d.Names},
                                  {"Size", &d.Size},
                                  {"Os", &d.Os},
                                  {"Architecture", &d.Architecture},
                                  {"RepoTags", &d.RepoTags}});
      !r)
    return Fail(r.error());
  return d;
}

bool matches(const domain::Image& img, std::string_view ref) {
  if (img.Meta.ID == ref || img.Reference == ref || img.Digest == ref) return true;
  for (const std::string& n : img.Names)
    if (n == ref) return true;
  return false;
}

// progressReader splits a pull's streamed answer into lines, hands the text
// of each to the watcher and keeps the first error the engine reports.
struct progressReader {
  const std::function<void(std::string_view)>& onProgress;
  std::string partial;
  bool skipping = false;  // inside a line too long to keep
  std::string error;

  // feed answers false once an error line was seen.
  bool feed(std::string_view piece) {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      if (!skipping) {
        if (partial.size() + part.size() > maxProgressLine) {
          skipping = true;
          partial.clear();
        } else {
          partial.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping && !line(partial)) return false;
      partial.clear();
      skipping = false;
      piece.remove_prefix(nl + 1);
    }
    return true;
  }
  // finish reads a last line that had no line feed.
  void finish() {
    if (!skipping && !partial.empty()) (void)line(partial);
  }
  bool line(std::string_view text) {
    if (TrimSpace(text).empty()) return true;
    auto parsed = ParseJSON(text);
    if (!parsed || !parsed->is_object()) return true;  // not a progress record
    const json::object& record = parsed->get_object();
    const json::value* e = Field(record, "error");
    if (e != nullptr && e->is_string() && !e->get_string().empty()) {
      error = std::string(e->get_string());
      return false;
    }
    if (onProgress) {
      // The libpod API writes "stream", the compatible one "status".
      for (const char* name : {"stream", "status"}) {
        const json::value* t = Field(record, name);
        if (t == nullptr || !t->is_string()) continue;
        const std::string_view shown = TrimSpace(std::string_view(t->get_string()));
        if (!shown.empty()) onProgress(shown);
        break;
      }
    }
    return true;
  }
};

}  // namespace

std::string urlQueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (queryKeeps(c)) {
      out += ch;
    } else {
      out += '%';
      out += hexUpper[c >> 4];
      out += hexUpper[c & 0xF];
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    if (ch == '/')
      out += "%2F";
    else
      out += ch;
  }
  return out;
}

std::string truncate(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

domain::Image mapPodmanImage(const podmanImageJSON& in) {
  const std::string first = in.Names.empty() ? "" : in.Names.front();
  domain::Image img;
  img.Meta.ID = !in.Id.empty() ? in.Id : !in.Digest.empty() ? in.Digest : first;
  img.Meta.Name = first;
  img.Reference = first;
  img.Digest = in.Digest;
  img.SizeBytes = in.Size;
  img.Names = in.Names;
  img.Runtime = "podman";
  return img;
}

domain::Image mapPodmanImageInspect(const podmanImageInspectJSON& in) {
  const std::vector<std::string>& names = in.Names.empty() ? in.RepoTags : in.Names;
  const std::string first = names.empty() ? "" : names.front();
  domain::Image img;
  img.Meta.ID = !in.Id.empty() ? in.Id : in.Digest;
  img.Meta.Name = first;
  img.Reference = first;
  img.Digest = in.Digest;
  img.SizeBytes = in.Size;
  img.Names = names;
  img.OS = in.Os;
  img.Arch = in.Architecture;
  img.Runtime = "podman";
  return img;
}

podmanManager::podmanManager(std::string endpoint, Duration timeout, Duration pullBound)
    : endpoint_(std::move(endpoint)),
      http_(std::make_unique<unixHTTPClient>(endpoint_, timeout)),
      pullBound_(pullBound) {}

Result<void> podmanManager::getJSON(
    const std::vector<std::string>& paths,
    const std::function<Result<void>(std::string_view body)>& decode) {
  Error last = Error::New("podman: no API path attempted");
  for (const std::string& path : paths) {
    auto res = http_->Do("GET", path);
    if (!res) {
      last = res.error();
      continue;
    }
    if (res->Status == 200) {
      auto decoded = decode(res->Body);
      if (decoded) return {};
      last = decoded.error();
      continue;
    }
    last = Error::New("podman GET " + path + ": status " + std::to_string(res->Status) + ": " +
                      truncate(res->Body, getErrorLimit));
  }
  return Fail(last);
}

Result<httpResponse> podmanManager::sendOK(std::string_view method,
                                           const std::vector<std::string>& paths,
                                           std::string_view body, int alsoOK) {
  Error last = Error::New("podman: no API path attempted");
  for (const std::string& path : paths) {
    auto res = http_->Do(method, path, body);
    if (!res) {
      last = res.error();
      continue;
    }
    if ((res->Status >= 200 && res->Status <= 299) || res->Status == alsoOK) return res;
    last = Error::New("podman " + std::string(method) + " " + path + ": status " +
                      std::to_string(res->Status) + ": " + truncate(res->Body, sendErrorLimit));
  }
  return Fail(last);
}

Result<void> podmanManager::deleteOK(const std::vector<std::string>& paths) {
  auto res = sendOK("DELETE", paths);
  if (!res) return Fail(res.error());
  return {};
}

Result<void> podmanManager::Ping() {
  for (const char* path : {"/libpod/_ping", "/_ping", "/v5.0.0/libpod/_ping"}) {
    auto res = http_->Do("GET", path);
    if (res && res->Status == 200) return {};
  }
  return Fail("podman: ping failed at " + endpoint_);
}

Result<std::vector<domain::Image>> podmanManager::ListImages() {
  std::vector<domain::Image> out;
  auto got = getJSON({"/v5.0.0/libpod/images/json", "/v4.0.0/libpod/images/json",
                      "/libpod/images/json", "/images/json"},
                     [&out](std::string_view body) -> Result<void> {
                       auto entries = RawElements(body);
                       if (!entries) return Fail(entries.error());
                       std::vector<domain::Image> images;
                       images.reserve(entries->size());
                       for (std::string_view raw : *entries) {
                         auto e = decodeListEntry(raw);
                         if (!e) return Fail(e.error());
                         images.push_back(mapPodmanImage(*e));
                       }
                       out = std::move(images);
                       return {};
                     });
  if (!got) return Fail(got.error());
  return out;
}

Result<domain::Image> podmanManager::InspectImage(std::string_view ref) {
  if (ref.empty()) return Fail("ociapi: image ref required");
  const std::string esc = pathEscape(ref);
  domain::Image found;
  auto got = getJSON({"/v5.0.0/libpod/images/" + esc + "/json", "/libpod/images/" + esc + "/json",
                      "/images/" + esc + "/json"},
                     [&found](std::string_view body) -> Result<void> {
                       auto d = decodeInspect(body);
                       if (!d) return Fail(d.error());
                       found = mapPodmanImageInspect(*d);
                       return {};
                     });
  if (got) return found;
  auto listing = ListImages();
  if (!listing) return Fail(got.error());
  for (const domain::Image& img : *listing)
    if (matches(img, ref)) return img;
  return Fail("ociapi: image " + Quote(ref) + " not found");
}

podmanManager::pullAttempt podmanManager::pullOnce(const std::string& path,
                                                   const PullWatch& watch) {
  int status = 0;
  std::string errorBody;  // the start of a refusal, enough to quote it cut
  progressReader progress{.onProgress = watch.OnProgress};
  auto streamed = http_->Stream(
      "POST", path, pullBound_,
      {.OnStatus =
           [&status](int s) {
             status = s;
             return true;
           },
       .OnBody = [&](std::string_view piece) {
         if (status >= 200 && status <= 299) return progress.feed(piece);
         if (errorBody.size() <= sendErrorLimit) errorBody.append(piece.substr(0, 4096));
         return true;
       },
       .CancelFd = watch.CancelFd});
  // Stopped on purpose: no other path is tried, and a refusal that was
  // still arriving does not matter any more.
  if (!streamed && streamed.error().Is(StreamCancelled))
    return {.Outcome = Fail(Error::Wrap("podman pull: cancelled", ErrPullCancelled))};
  // No answer, or a refusal: the next path may serve.
  if (status == 0) return {.Outcome = Fail(streamed.error()), .TryNext = true};
  if (status < 200 || status > 299)
    return {.Outcome = Fail("podman pull: status " + std::to_string(status) + ": " +
                            truncate(errorBody, sendErrorLimit)),
            .TryNext = true};
  // The engine took the pull on: its outcome is the answer. A pull whose
  // progress stopped early has not finished, so an image of the same
  // reference already stored must not pass for its result.
  if (progress.error.empty() && streamed) progress.finish();
  if (!progress.error.empty())
    return {.Outcome = Fail("podman pull: " + truncate(progress.error, sendErrorLimit))};
  if (!streamed) return {.Outcome = Fail("podman pull: " + streamed.error().Message())};
  return {.Outcome = {}};
}

Result<domain::Image> podmanManager::PullImage(const PullSpec& spec, const PullWatch& watch) {
  if (spec.Reference.empty()) return Fail("ociapi: pull reference required");
  std::string query = "reference=" + urlQueryEscape(spec.Reference);
  if (const size_t slash = spec.Platform.find('/'); slash != std::string::npos) {
    query += "&OS=" + urlQueryEscape(spec.Platform.substr(0, slash));
    query += "&Architecture=" + urlQueryEscape(spec.Platform.substr(slash + 1));
  }
  Error last = Error::New("podman pull: no API path attempted");
  for (const std::string& path :
       {"/v5.0.0/libpod/images/pull?" + query, "/libpod/images/pull?" + query}) {
    pullAttempt attempt = pullOnce(path, watch);
    if (attempt.Outcome) return InspectImage(spec.Reference);
    last = attempt.Outcome.error();
    if (!attempt.TryNext) break;
  }
  return Fail(last);
}

Result<void> podmanManager::RemoveImage(std::string_view ref, const RemoveImageOpts& opts) {
  if (ref.empty()) return Fail("ociapi: image ref required");
  const std::string esc = pathEscape(ref);
  const std::string suffix = opts.Force ? "?force=true" : "";
  return deleteOK({"/v5.0.0/libpod/images/" + esc + suffix, "/libpod/images/" + esc + suffix,
                   "/images/" + esc + suffix});
}

}  // namespace quillfen::hostsys::ociapi
