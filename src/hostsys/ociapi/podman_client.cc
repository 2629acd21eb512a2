// The image side of the Podman driver. Each operation tries a short list of
// API paths in order (versioned libpod paths first, then unversioned and
// compatible ones) so one client serves several engine versions; only the
// last attempt's error survives.
#include <chrono>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "hostsys/ociapi/blocking.h"
#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {

namespace net = boost::asio;

namespace {

constexpr std::string_view hexUpper = "0123456789ABCDEF";
constexpr size_t getErrorLimit = 120;
constexpr size_t sendErrorLimit = 200;
// How much of a refused client text an error quotes.
constexpr size_t quotedLimit = 200;
// A progress line longer than this is skipped rather than held whole.
constexpr size_t maxProgressLine = 1 << 20;
// The most images a listing may hold. Each costs some kilobytes on its way
// to the client (the record, its JSON form, the answer text, more than
// once), so this, not the answer's size, is what bounds the memory of a
// listing of many small entries. Ten thousand is more than a host keeps,
// and at about 1.6 KiB per image (one with a dozen names) fills the 16 MiB
// answer cap.
constexpr size_t maxListedImages = 10000;

// The characters no part of a URL gives a meaning to; every other byte of
// client text is escaped, so none can end a segment, start a query or
// fragment, or split the request line.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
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

// listingReader decodes an image listing while it arrives: it finds where
// each entry of the array ends and decodes that entry at once, so no more
// than one entry's text is held at a time, and it refuses a listing of more
// than maxListedImages entries.
class listingReader {
 public:
  // feed takes the next piece of the listing; false once it is refused.
  bool feed(std::string_view piece) {
    for (size_t i = 0; i < piece.size() && !failed_; ++i) {
      if (state_ == at::entry) {
        // Take the rest of the entry, or all of the piece, in one append.
        const size_t end = entryEnd(piece, i);
        entry_.append(piece.substr(i, end - i));
        if (end == piece.size()) break;
        i = end;
        if (!scalar_) {
          entry_ += piece[i];  // the closing bracket or quote
          if (!decodeEntry()) break;
          continue;
        }
        if (!decodeEntry()) break;
        // A scalar ends at the character after it, which is read below.
      }
      step(piece[i]);
    }
    return !failed_;
  }

  Result<std::vector<domain::Image>> finish() {
    if (failed_) return Fail(*failed_);
    if (state_ == at::start && literal_ == "null") return std::vector<domain::Image>{};
    if (state_ != at::done) return Fail("json: the listing ends early");
    return std::move(images_);
  }

 private:
  enum class at { start, open, next, entry, after, done };

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void fail(std::string why) {
    if (!failed_) failed_ = Error::New(std::move(why));
  }

  // step reads one character outside any entry.
  void step(char c) {
    if (space(c)) return;
    switch (state_) {
      case at::start:
        if (c == '[' && literal_.empty()) {
          state_ = at::open;
        } else if (literal_.size() < 4) {
          literal_ += c;  // only a bare null is not an array and still valid
          if (!std::string_view("null").starts_with(literal_)) fail("json: the listing is not an array");
        } else {
          fail("json: the listing is not an array");
        }
        return;
      case at::open:
        if (c == ']') {
          state_ = at::done;
          return;
        }
        [[fallthrough]];
      case at::next:
        if (c == ',' || c == ']') return fail("json: an empty listing entry");
        beginEntry(c);
        return;
      case at::after:
        if (c == ',') state_ = at::next;
        else if (c == ']') state_ = at::done;
        else fail("json: listing entries not separated by commas");
        return;
      case at::done:
        return fail("json: data after the listing");
      case at::entry:
        return;  // not reached: feed reads entries
    }
  }

  void beginEntry(char c) {
    state_ = at::entry;
    entry_.clear();
    scalar_ = c != '{' && c != '[' && c != '"';
    depth_ = 0;
    inString_ = escaped_ = false;
    entry_ += c;
    if (c == '"') inString_ = true;
    else if (!scalar_) depth_ = 1;
  }

  // entryEnd finds where the entry being read ends in `p` from `i`: the
  // index of its closing bracket or quote (or of the character after a
  // scalar), or p.size() when it goes on past the piece.
  size_t entryEnd(std::string_view p, size_t i) {
    for (; i < p.size(); ++i) {
      const char c = p[i];
      if (scalar_) {
        if (space(c) || c == ',' || c == ']') return i;
        continue;
      }
      if (inString_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') {
          inString_ = false;
          if (depth_ == 0) return i;
        }
      } else if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return i;
      }
    }
    return p.size();
  }

  bool decodeEntry() {
    state_ = at::after;
    if (images_.size() == maxListedImages) {
      fail("ociapi: the engine lists more than " + std::to_string(maxListedImages) + " images");
      return false;
    }
    auto e = decodeListEntry(entry_);
    if (!e) {
      failed_ = e.error();
      return false;
    }
    images_.push_back(mapPodmanImage(*e));
    return true;
  }

  at state_ = at::start;
  std::string literal_;  // what came instead of "[" at the start
  std::string entry_;    // the text of the entry being read
  bool scalar_ = false, inString_ = false, escaped_ = false;
  int depth_ = 0;
  std::vector<domain::Image> images_;
  std::optional<Error> failed_;
};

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

// takeAnswer is what one GET of `path` came to: success when `decode` took
// the body of its 200 answer, else this attempt's error.
Result<void> takeAnswer(const std::string& path, const Result<httpResponse>& res,
                        const bodyDecoder& decode) {
  if (!res) return Fail(res.error());
  if (res->Status == 200) return decode.End(res->Body);
  return Fail("podman GET " + path + ": status " + std::to_string(res->Status) + ": " +
              truncate(res->Body, getErrorLimit));
}

std::vector<std::string> listingPaths() {
  return {"/v5.0.0/libpod/images/json", "/v4.0.0/libpod/images/json", "/libpod/images/json",
          "/images/json"};
}

// The engine routes one word itself where a removal puts an image name:
// DELETE .../libpod/images/remove is its batch removal, which given no names
// removes every image. Nowhere else that a name goes (after .../images/ or
// .../containers/ alone, or before "/json", "/start" or "/stop") does a
// route of the same method spell a word in its place, so there a name is
// always read as a name.
constexpr std::string_view batchRemoval = "remove";

// removalPaths are the removal paths of one image. The name "remove" goes
// to the batch route as its query value, the engine's own way to name what
// it removes: an engine with that route removes exactly that name, one
// without it takes "remove" from the path as the name, which is the same.
// The compatible API routes nothing but a name after DELETE /images/.
std::vector<std::string> removalPaths(std::string_view ref, bool force) {
  const std::string esc = pathEscape(ref);
  const std::string suffix = force ? "?force=true" : "";
  if (ref != batchRemoval)
    return {"/v5.0.0/libpod/images/" + esc + suffix, "/libpod/images/" + esc + suffix,
            "/images/" + esc + suffix};
  const std::string query = "?images=" + urlQueryEscape(ref) + (force ? "&force=true" : "");
  return {"/v5.0.0/libpod/images/remove" + query, "/libpod/images/remove" + query,
          "/images/" + esc + suffix};
}

// removalReport reads what a removal answered with success: the batch route
// answers 200 whatever became of the names and tells in "ExitCode" and
// "Errors"; the compatible API answers a list, which tells no failure.
Result<void> removalReport(const httpResponse& res) {
  const std::string_view body = TrimSpace(res.Body);
  if (!body.starts_with('{')) return {};
  int64_t exitCode = 0;
  std::vector<std::string> errors;
  if (auto r = DecodeObject(body, {{"ExitCode", &exitCode}, {"Errors", &errors}}); !r)
    return Fail(r.error());
  if (exitCode == 0 && errors.empty()) return {};
  std::string why = "exit code " + std::to_string(exitCode);
  for (const std::string& e : errors) why += ": " + e;
  return Fail(truncate(why, sendErrorLimit));
}

std::vector<std::string> inspectPaths(std::string_view ref) {
  const std::string esc = pathEscape(ref);
  return {"/v5.0.0/libpod/images/" + esc + "/json", "/libpod/images/" + esc + "/json",
          "/images/" + esc + "/json"};
}

// The engine's history of an image has the paths of its inspect, and no
// listing to fall back to.
std::vector<std::string> historyPaths(std::string_view ref) {
  const std::string esc = pathEscape(ref);
  return {"/v5.0.0/libpod/images/" + esc + "/history", "/libpod/images/" + esc + "/history",
          "/images/" + esc + "/history"};
}

Result<void> checkImageRef(std::string_view ref) {
  if (ref.empty()) return Fail("ociapi: image ref required");
  return refuseControlBytes("image ref", ref);
}


// listingDecoder reads an image listing while it arrives.
struct listingDecoder {
  std::optional<listingReader> reader;
  std::vector<domain::Image> images;

  bodyDecoder decoder() {
    return {.Begin = [this] { reader.emplace(); },
            .Feed = [this](std::string_view piece) { return reader->feed(piece); },
            .End = [this](std::string_view) -> Result<void> {
              auto read = reader->finish();
              if (!read) return Fail(read.error());
              images = std::move(*read);
              return {};
            }};
  }
};

// inspectDecoder reads the document of one image.
struct inspectDecoder {
  domain::Image image;

  bodyDecoder decoder() {
    return {.End = [this](std::string_view body) -> Result<void> {
      auto d = decodeInspect(body);
      if (!d) return Fail(d.error());
      image = mapPodmanImageInspect(*d);
      return {};
    }};
  }
};

// historyDecoder reads an image's history: one entry per step, its time in
// seconds since the epoch.
struct historyDecoder {
  std::vector<ImageLayer> layers;

  bodyDecoder decoder() {
    return {.End = [this](std::string_view body) -> Result<void> {
      auto steps = RawElements(body);
      if (!steps) return Fail(steps.error());
      layers.reserve(steps->size());
      for (std::string_view step : *steps) {
        ImageLayer l;
        int64_t createdSec = 0;
        if (auto r = DecodeObject(step, {{"Id", &l.ID},
                                         {"Created", &createdSec},
                                         {"CreatedBy", &l.CreatedBy},
                                         {"Size", &l.SizeBytes},
                                         {"Comment", &l.Comment}});
            !r)
          return Fail(r.error());
        l.CreatedAtEpochMs = createdSec * 1000;
        layers.push_back(std::move(l));
      }
      return {};
    }};
  }
};

// findListed looks for `ref` in a listing when the engine's inspect failed
// with `inspectError`: a name the engine cannot inspect may still be listed.
Result<domain::Image> findListed(std::string_view ref, const Error& inspectError,
                                 const Result<std::vector<domain::Image>>& listing) {
  if (!listing) return Fail(inspectError);
  for (const domain::Image& img : *listing)
    if (matches(img, ref)) return img;
  return Fail("ociapi: image " + Quote(ref) + " not found");
}

}  // namespace

std::string urlQueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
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
  // "." and ".." are steps of the path itself, which the engine takes (or
  // redirects to) before it routes: escaped, they stay names.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return urlQueryEscape(s);
}

Result<void> refuseControlBytes(std::string_view what, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      return Fail("ociapi: " + std::string(what) + " " + Quote(truncate(text, quotedLimit)) +
                  " holds a control character");
  }
  return {};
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

namespace {

using Clock = std::chrono::steady_clock;

// callDeadline is when an engine call must be done: the zero time point,
// which the caller gave for "none", becomes the timeout from now.
unixHTTPClient::Deadline callDeadline(unixHTTPClient::Deadline given, Duration timeout) {
  return given == unixHTTPClient::Deadline() ? Clock::now() + timeout : given;
}

// finalError: an attempt after which no other path is tried, because the
// call's deadline has passed or the call was stopped.
bool finalError(const Error& e) { return e.Is(EngineTimedOut) || e.Is(StreamCancelled); }

// sendResult is what one exchange of sendOK came to: the answer when it
// counts as done, else this attempt's error.
Result<httpResponse> sendResult(std::string_view method, const std::string& path,
                                Result<httpResponse> res, int alsoOK,
                                answerCheck check) {
  if (!res) return res;
  if ((res->Status >= 200 && res->Status <= 299) || res->Status == alsoOK) {
    auto checked = check != nullptr ? check(*res) : Result<void>();
    if (checked) return res;
    return Fail("podman " + std::string(method) + " " + path + ": " + checked.error().Message());
  }
  return Fail("podman " + std::string(method) + " " + path + ": status " +
              std::to_string(res->Status) + ": " + truncate(res->Body, sendErrorLimit));
}

constexpr const char* pingPaths[] = {"/libpod/_ping", "/_ping", "/v5.0.0/libpod/_ping"};

}  // namespace

net::awaitable<Result<void>> podmanManager::getJSON(const std::vector<std::string>& paths,
                                                    const bodyDecoder& decode, Deadline deadline,
                                                    const Offloader& offload) {
  deadline = callDeadline(deadline, http_->Timeout());
  Error last = Error::New("podman: no API path attempted");
  for (const std::string& path : paths) {
    if (decode.Begin) decode.Begin();
    const Result<httpResponse> res =
        co_await http_->Do("GET", path, {}, decode.Feed, deadline, offload);
    Result<void> taken;
    if (offload && res && res->Status == 200 && res->Body.size() > offloadAbove)
      co_await offload([&] { taken = takeAnswer(path, res, decode); });
    else
      taken = takeAnswer(path, res, decode);
    if (taken) co_return Result<void>();
    last = taken.error();
    if (finalError(last)) break;  // a stopped or late call tries no other path
  }
  co_return Fail(last);
}

net::awaitable<Result<httpResponse>> podmanManager::sendOK(std::string_view method,
                                                           const std::vector<std::string>& paths,
                                                           std::string_view body, int alsoOK,
                                                           answerCheck check) {
  const Deadline deadline = callDeadline({}, http_->Timeout());
  Error last = Error::New("podman: no API path attempted");
  for (const std::string& path : paths) {
    Result<httpResponse> answered = co_await http_->Do(method, path, body, {}, deadline);
    auto res = sendResult(method, path, std::move(answered), alsoOK, check);
    if (res) co_return res;
    last = res.error();
    if (finalError(last)) break;
  }
  co_return Fail(last);
}

net::awaitable<Result<void>> podmanManager::deleteOK(const std::vector<std::string>& paths,
                                                     answerCheck check) {
  auto res = co_await sendOK("DELETE", paths, {}, 0, check);
  if (!res) co_return Fail(res.error());
  co_return Result<void>();
}

// A ping that times out says so: "ping failed" alone would hide that the
// engine took the whole bound.
net::awaitable<Result<void>> podmanManager::Ping() {
  const Deadline deadline = callDeadline({}, http_->Timeout());
  for (const char* path : pingPaths) {
    Result<httpResponse> res = co_await http_->Do("GET", path, {}, {}, deadline);
    if (res && res->Status == 200) co_return Result<void>();
    if (!res && res.error().Is(StreamCancelled)) co_return Fail(res.error());
    if (!res && res.error().Is(EngineTimedOut))
      co_return Fail(Error::Wrap(
          "podman: ping failed at " + endpoint_ + ": " + res.error().Message(), EngineTimedOut));
  }
  co_return Fail("podman: ping failed at " + endpoint_);
}

namespace {
// listed is a listing's outcome: its images once getJSON took it.
Result<std::vector<domain::Image>> listed(Result<void> got, listingDecoder& listing) {
  if (!got) return Fail(got.error());
  return std::move(listing.images);
}
}  // namespace

net::awaitable<Result<std::vector<domain::Image>>> podmanManager::ListImages(Offloader offload) {
  listingDecoder listing;
  const bodyDecoder decode = listing.decoder();
  const std::vector<std::string> paths = listingPaths();
  Result<void> got = co_await getJSON(paths, decode, {}, offload);
  co_return listed(std::move(got), listing);
}

// The listing an inspect falls back to is part of the same call: it has
// what is left of the call's time, and none once that has run out.
net::awaitable<Result<domain::Image>> podmanManager::InspectImage(std::string ref,
                                                                  Offloader offload) {
  if (auto r = checkImageRef(ref); !r) co_return Fail(r.error());
  const Deadline deadline = callDeadline({}, http_->Timeout());
  inspectDecoder inspected;
  const bodyDecoder decode = inspected.decoder();
  const std::vector<std::string> paths = inspectPaths(ref);
  auto got = co_await getJSON(paths, decode, deadline, offload);
  if (got) co_return std::move(inspected.image);
  if (finalError(got.error())) co_return Fail(got.error());
  listingDecoder listing;
  const bodyDecoder listingDecode = listing.decoder();
  const std::vector<std::string> listPaths = listingPaths();
  Result<void> listedOK = co_await getJSON(listPaths, listingDecode, deadline);
  co_return findListed(ref, got.error(), listed(std::move(listedOK), listing));
}

net::awaitable<Result<std::vector<ImageLayer>>> podmanManager::ImageHistory(std::string ref,
                                                                           Offloader offload) {
  if (auto r = checkImageRef(ref); !r) co_return Fail(r.error());
  historyDecoder history;
  const bodyDecoder decode = history.decoder();
  const std::vector<std::string> paths = historyPaths(ref);
  Result<void> got =
      co_await getJSON(paths, decode, callDeadline({}, http_->Timeout()), offload);
  if (!got) co_return Fail(got.error());
  co_return std::move(history.layers);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const ImageLayer& l) {
  json::object o(v.storage());
  Put(o, "id", l.ID);
  Put(o, "createdAtEpochMs", l.CreatedAtEpochMs);
  Put(o, "createdBy", l.CreatedBy);
  Put(o, "sizeBytes", l.SizeBytes);
  PutOmitEmpty(o, "comment", l.Comment);
  v = std::move(o);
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
  if (auto r = refuseControlBytes("pull reference", spec.Reference); !r) return Fail(r.error());
  if (auto r = refuseControlBytes("pull platform", spec.Platform); !r) return Fail(r.error());
  std::string query = "reference=" + urlQueryEscape(spec.Reference);
  if (const size_t slash = spec.Platform.find('/'); slash != std::string::npos) {
    query += "&OS=" + urlQueryEscape(spec.Platform.substr(0, slash));
    query += "&Architecture=" + urlQueryEscape(spec.Platform.substr(slash + 1));
  }
  Error last = Error::New("podman pull: no API path attempted");
  for (const std::string& path :
       {"/v5.0.0/libpod/images/pull?" + query, "/libpod/images/pull?" + query}) {
    pullAttempt attempt = pullOnce(path, watch);
    // The pull runs on a worker: what it pulled is inspected there too.
    if (attempt.Outcome) return runBlocking(InspectImage(spec.Reference));
    last = attempt.Outcome.error();
    if (!attempt.TryNext) break;
  }
  return Fail(last);
}

net::awaitable<Result<void>> podmanManager::RemoveImage(std::string ref, RemoveImageOpts opts) {
  if (auto r = checkImageRef(ref); !r) co_return Fail(r.error());
  const std::vector<std::string> paths = removalPaths(ref, opts.Force);
  Result<void> removed = co_await deleteOK(paths, removalReport);
  co_return removed;
}

}  // namespace quillfen::hostsys::ociapi
