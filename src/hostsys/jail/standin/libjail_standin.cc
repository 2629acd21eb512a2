// The jail interface of <jail.h> and <sys/jail.h> over a table in this
// process, for hosts without jails. It keeps the rules a caller can observe
// of the real kernel: jids count from 1 and are never handed out twice while
// the process lives, names are unique and never all digits, the root path
// must be an existing directory (kept in its resolved form), a new jail must
// persist because nothing can attach to it here, and jails are walked in
// ascending jid order by "lastjid". Failure texts use the kernel's wording.
// There are no processes, so a removed jail is gone at once: no jail is ever
// seen dying.
#include <jail.h>
#include <sys/jail.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

char jail_errmsg[JAIL_ERRMSGLEN];

namespace {

enum valueType { typeInt = 1, typeBool, typeString };

struct known {
  std::string_view name;
  valueType type;
};
constexpr known knownParams[] = {
    {"jid", typeInt},       {"lastjid", typeInt},         {"name", typeString},
    {"path", typeString},   {"host.hostname", typeString}, {"persist", typeBool},
    {"dying", typeBool},
};

constexpr size_t maxNameLen = 255;  // the kernel's MAXHOSTNAMELEN less the NUL

struct prison {
  std::string name;
  std::string path;
  std::string hostname;
};

std::mutex mu;
std::map<int, prison> prisons;  // by jid, so iteration is ascending; guarded by mu
int lastIssued = 0;             // the highest jid ever handed out; guarded by mu

int fail(int err, const std::string& message) {
  std::snprintf(jail_errmsg, JAIL_ERRMSGLEN, "%s", message.c_str());
  errno = err;
  return -1;
}

std::string osText(int err) { return std::generic_category().message(err); }

bool hasValue(const jailparam& p) { return p.jp_value != nullptr; }

int intValue(const jailparam& p) {
  int v = 0;
  std::memcpy(&v, p.jp_value, sizeof v);  // import checked the length
  return v;
}

std::string stringValue(const jailparam& p) {
  const char* s = static_cast<const char*>(p.jp_value);
  return std::string(s, strnlen(s, p.jp_valuelen));
}

// store gives p a value: into the caller's buffer when the value is raw,
// else into memory the record owns.
int store(jailparam& p, const void* data, size_t len) {
  if (p.jp_raw) {
    if (len > p.jp_valuelen) return fail(EINVAL, std::string(p.jp_name) + ": buffer too small");
    std::memcpy(p.jp_value, data, len);
    return 0;
  }
  void* copy = std::malloc(len);
  if (copy == nullptr) return fail(ENOMEM, osText(ENOMEM));
  std::memcpy(copy, data, len);
  std::free(p.jp_value);
  p.jp_value = copy;
  p.jp_valuelen = len;
  return 0;
}

int storeInt(jailparam& p, int v) { return store(p, &v, sizeof v); }
int storeString(jailparam& p, const std::string& s) { return store(p, s.c_str(), s.size() + 1); }

jailparam* find(jailparam* jp, unsigned njp, std::string_view name) {
  for (unsigned i = 0; i < njp; i++)
    if (name == jp[i].jp_name) return &jp[i];
  return nullptr;
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::map<int, prison>::iterator byNameLocked(const std::string& name) {
  for (auto it = prisons.begin(); it != prisons.end(); ++it)
    if (it->second.name == name) return it;
  return prisons.end();
}

// rootLocked resolves a jail's root as the kernel would record it.
int rootLocked(const std::string& path, std::string& resolved) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    int err = errno;
    return fail(err, "path " + quoted(path) + ": " + osText(err));
  }
  struct stat st {};
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ENOTDIR, "path " + quoted(path) + ": " + osText(ENOTDIR));
  resolved = buf;
  return 0;
}

int createLocked(const jailparam* name, const jailparam* path, const jailparam* hostname,
                 const jailparam* persist) {
  if (persist == nullptr || intValue(*persist) == 0)
    return fail(ENOENT, "new jail must persist or attach");
  prison pr;
  if (name != nullptr) {
    pr.name = stringValue(*name);
    if (pr.name.size() > maxNameLen) return fail(ENAMETOOLONG, "name too long");
    if (allDigits(pr.name)) return fail(EINVAL, "name cannot be numeric (unless it is the jid)");
  }
  // Like the kernel, a new jail starts from its parent's root and host name.
  pr.path = "/";
  if (path != nullptr && rootLocked(stringValue(*path), pr.path) != 0) return -1;
  if (hostname != nullptr) {
    pr.hostname = stringValue(*hostname);
  } else {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    pr.hostname = host;
  }
  int jid = ++lastIssued;
  if (pr.name.empty()) pr.name = std::to_string(jid);  // an unnamed jail goes by its jid
  prisons.emplace(jid, std::move(pr));
  return jid;
}

}  // namespace

extern "C" {

int jailparam_init(struct jailparam* jp, const char* name) {
  std::memset(jp, 0, sizeof *jp);
  for (const known& k : knownParams) {
    if (k.name != name) continue;
    jp->jp_name = strdup(name);
    if (jp->jp_name == nullptr) return fail(ENOMEM, osText(ENOMEM));
    jp->jp_type = k.type;
    return 0;
  }
  return fail(ENOENT, std::string("unknown parameter: ") + name);
}

int jailparam_import(struct jailparam* jp, const char* value) {
  if (value == nullptr) return fail(EINVAL, std::string(jp->jp_name) + ": no value");
  std::string_view v = value;
  int n = 0;
  if (jp->jp_type == typeBool) {
    if (v == "true" || v == "yes" || v == "on") {
      n = 1;
    } else if (v != "false" && v != "no" && v != "off") {
      return fail(EINVAL, std::string(jp->jp_name) + ": not a boolean: " + value);
    }
  } else if (jp->jp_type == typeInt) {
    char* end = nullptr;
    errno = 0;
    long l = std::strtol(value, &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || l < INT_MIN || l > INT_MAX)
      return fail(EINVAL, std::string(jp->jp_name) + ": not an integer: " + value);
    n = static_cast<int>(l);
  }
  if (jp->jp_raw) {  // a new value replaces the caller's buffer, never writes into it
    jp->jp_value = nullptr;
    jp->jp_raw = 0;
  }
  return jp->jp_type == typeString ? storeString(*jp, value) : storeInt(*jp, n);
}

int jailparam_import_raw(struct jailparam* jp, void* value, size_t valuelen) {
  if (jp->jp_type != typeString && valuelen != sizeof(int))
    return fail(EINVAL, std::string(jp->jp_name) + ": wrong value length");
  if (!jp->jp_raw) std::free(jp->jp_value);
  jp->jp_value = value;
  jp->jp_valuelen = valuelen;
  jp->jp_raw = 1;
  return 0;
}

int jailparam_set(struct jailparam* jp, unsigned njp, int flags) {
  if ((flags & ~(JAIL_CREATE | JAIL_UPDATE | JAIL_DYING)) != 0 ||
      (flags & (JAIL_CREATE | JAIL_UPDATE)) == 0)
    return fail(EINVAL, "invalid flags");
  for (unsigned i = 0; i < njp; i++) {
    std::string_view n = jp[i].jp_name;
    if (n == "lastjid" || n == "dying") return fail(EINVAL, std::string(n) + ": cannot be set");
    if (!hasValue(jp[i])) return fail(EINVAL, std::string(n) + ": no value");
  }
  const jailparam* jidParam = find(jp, njp, "jid");
  const jailparam* name = find(jp, njp, "name");
  const jailparam* path = find(jp, njp, "path");
  const jailparam* hostname = find(jp, njp, "host.hostname");
  const jailparam* persist = find(jp, njp, "persist");
  int jid = jidParam != nullptr ? intValue(*jidParam) : 0;

  std::lock_guard lock(mu);
  auto it = prisons.end();
  std::string missing;  // the key as the kernel names it when nothing matches
  if (jid != 0) {
    it = prisons.find(jid);
    missing = "jail " + std::to_string(jid);
  } else if (name != nullptr) {
    it = byNameLocked(stringValue(*name));
    missing = "jail " + quoted(stringValue(*name));
  }
  if (it == prisons.end()) {
    if ((flags & JAIL_CREATE) == 0)
      return fail(ENOENT, missing.empty() ? "no jail specified" : missing + " not found");
    if (jid != 0) return fail(EINVAL, "choosing the jid is not supported here");
    return createLocked(name, path, hostname, persist);
  }
  if ((flags & JAIL_UPDATE) == 0) return fail(EEXIST, missing + " already exists");
  // An update may change the host name and persistence; the rest is fixed.
  if (path != nullptr) return fail(EINVAL, "path cannot be changed after creation");
  if (name != nullptr && stringValue(*name) != it->second.name)
    return fail(EINVAL, "name cannot be changed here");
  jid = it->first;
  if (hostname != nullptr) it->second.hostname = stringValue(*hostname);
  if (persist != nullptr && intValue(*persist) == 0) prisons.erase(it);  // nothing keeps it alive
  return jid;
}

int jailparam_get(struct jailparam* jp, unsigned njp, int flags) {
  if ((flags & ~JAIL_DYING) != 0) return fail(EINVAL, "invalid flags");
  const jailparam* lastjid = find(jp, njp, "lastjid");
  const jailparam* jidParam = find(jp, njp, "jid");
  const jailparam* name = find(jp, njp, "name");

  std::lock_guard lock(mu);
  auto it = prisons.end();
  const jailparam* key = nullptr;
  if (lastjid != nullptr && hasValue(*lastjid)) {
    key = lastjid;
    int after = intValue(*lastjid);
    it = prisons.upper_bound(after);
    if (it == prisons.end()) return fail(ENOENT, "no jail after " + std::to_string(after));
  } else if (jidParam != nullptr && hasValue(*jidParam) && intValue(*jidParam) != 0) {
    key = jidParam;
    it = prisons.find(intValue(*jidParam));
    if (it == prisons.end())
      return fail(ENOENT, "jail " + std::to_string(intValue(*jidParam)) + " not found");
  } else if (name != nullptr && hasValue(*name)) {
    key = name;
    it = byNameLocked(stringValue(*name));
    if (it == prisons.end()) return fail(ENOENT, "jail " + quoted(stringValue(*name)) + " not found");
  } else {
    return fail(ENOENT, "no jail specified");
  }

  const prison& pr = it->second;
  for (unsigned i = 0; i < njp; i++) {
    jailparam& p = jp[i];
    if (&p == key) continue;
    std::string_view n = p.jp_name;
    int rc = 0;
    if (n == "jid") rc = storeInt(p, it->first);
    else if (n == "name") rc = storeString(p, pr.name);
    else if (n == "path") rc = storeString(p, pr.path);
    else if (n == "host.hostname") rc = storeString(p, pr.hostname);
    else if (n == "persist") rc = storeInt(p, 1);  // a jail without it would be gone
    else if (n == "dying") rc = storeInt(p, 0);
    if (rc != 0) return rc;
  }
  return it->first;
}

char* jailparam_export(struct jailparam* jp) {
  if (!hasValue(*jp)) {
    fail(ENOENT, std::string(jp->jp_name) + ": no value");
    return nullptr;
  }
  std::string text;
  switch (jp->jp_type) {
    case typeInt: text = std::to_string(intValue(*jp)); break;
    case typeBool: text = intValue(*jp) != 0 ? "true" : "false"; break;
    default: text = stringValue(*jp); break;
  }
  char* out = strdup(text.c_str());
  if (out == nullptr) fail(ENOMEM, osText(ENOMEM));
  return out;
}

void jailparam_free(struct jailparam* jp, unsigned njp) {
  for (unsigned i = 0; i < njp; i++) {
    std::free(jp[i].jp_name);
    if (!jp[i].jp_raw) std::free(jp[i].jp_value);
    std::memset(&jp[i], 0, sizeof jp[i]);
  }
}

int jail_remove(int jid) {
  std::lock_guard lock(mu);
  if (prisons.erase(jid) == 0) {
    errno = EINVAL;  // a system call: no text in jail_errmsg
    return -1;
  }
  return 0;
}

}  // extern "C"
