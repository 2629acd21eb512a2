// The jail interface of <jail.h> and <sys/jail.h> over a table in this
// process, for hosts without jails. It keeps the rules a caller on the host
// can observe of the real kernel: jids count from 1 and are never handed out
// twice while the process lives, full names are unique and their last part
// is never all digits, the root path must be an existing directory (kept in
// its resolved form), a new jail must persist because nothing can attach to
// it here, and jails are walked in ascending jid order by "lastjid".
//
// Hierarchy as jail(8) has it: "a.b" is a child "b" of the jail "a", which
// must exist, and takes its host name unless given one; names are full
// dotted names, as the host sees them; children.cur counts every jail under
// a jail; removing a jail removes those too, and a jail that no longer
// persists lives on only while it has children. A jail's children.max bounds
// the jails made by processes inside it; every call here comes from the
// host, so it is kept and reported but refuses nothing.
//
// Failure texts use the kernel's wording. There are no processes, so a
// removed jail is gone at once: no jail is ever seen dying.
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

namespace {
constexpr size_t errmsgLen = 1024;  // the size of jail_errmsg
}

char jail_errmsg[errmsgLen];

namespace {

enum valueType { typeInt = 1, typeBool, typeString };

struct known {
  std::string_view name;
  valueType type;
};
constexpr known knownParams[] = {
    {"jid", typeInt},          {"lastjid", typeInt},         {"name", typeString},
    {"path", typeString},      {"host.hostname", typeString}, {"persist", typeBool},
    {"dying", typeBool},       {"parent", typeInt},          {"children.max", typeInt},
    {"children.cur", typeInt},
};

// Values only the kernel writes; "lastjid" only selects.
constexpr std::string_view readOnlyParams[] = {"lastjid", "dying", "parent", "children.cur"};

constexpr size_t maxNameLen = 255;  // the kernel's MAXHOSTNAMELEN less the NUL

struct prison {
  std::string name;  // full and dotted, as the host sees it
  std::string path;
  std::string hostname;
  int parent = 0;  // the jid of the jail it is a child of; 0: the host
  int childrenMax = 0;
  bool persist = true;
};

std::mutex mu;
std::map<int, prison> prisons;  // by jid, so iteration is ascending; guarded by mu
int lastIssued = 0;             // the highest jid ever handed out; guarded by mu

int fail(int err, const std::string& message) {
  std::snprintf(jail_errmsg, errmsgLen, "%s", message.c_str());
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

// under says whether the jail `jid` sits somewhere below the jail `top`.
bool underLocked(int jid, int top) {
  for (int p = prisons.at(jid).parent; p != 0; p = prisons.at(p).parent)
    if (p == top) return true;
  return false;
}

int descendantsLocked(int top) {
  int n = 0;
  for (const auto& [jid, pr] : prisons) n += underLocked(jid, top) ? 1 : 0;
  return n;
}

// removeLocked takes a jail and everything under it out of the table; then
// each ancestor that no longer persists goes once its last child has gone.
void removeLocked(int jid) {
  int parent = prisons.at(jid).parent;
  std::erase_if(prisons, [jid](const auto& entry) {
    return entry.first == jid || underLocked(entry.first, jid);
  });
  while (parent != 0) {
    const prison& p = prisons.at(parent);
    if (p.persist || descendantsLocked(parent) > 0) break;
    int up = p.parent;
    prisons.erase(parent);
    parent = up;
  }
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

struct setting {
  const jailparam* name;
  const jailparam* path;
  const jailparam* hostname;
  const jailparam* persist;
  const jailparam* childrenMax;
};

int createLocked(const setting& s) {
  if (s.persist == nullptr || intValue(*s.persist) == 0)
    return fail(ENOENT, "new jail must persist or attach");
  prison pr;
  std::string last;  // the name within its parent
  if (s.name != nullptr) {
    pr.name = stringValue(*s.name);
    if (pr.name.size() > maxNameLen) return fail(ENAMETOOLONG, "name too long");
    last = pr.name;
    if (size_t dot = pr.name.rfind('.'); dot != std::string::npos) {
      const std::string parentName = pr.name.substr(0, dot);
      auto parent = byNameLocked(parentName);
      if (parent == prisons.end()) return fail(ENOENT, "jail " + quoted(parentName) + " not found");
      pr.parent = parent->first;
      last = pr.name.substr(dot + 1);
    }
    if (allDigits(last)) return fail(EINVAL, "name cannot be numeric (unless it is the jid)");
  }
  // Like the kernel, a new jail starts from its creator's root and its
  // parent's host name.
  pr.path = "/";
  if (s.path != nullptr && rootLocked(stringValue(*s.path), pr.path) != 0) return -1;
  if (s.hostname != nullptr) {
    pr.hostname = stringValue(*s.hostname);
  } else if (pr.parent != 0) {
    pr.hostname = prisons.at(pr.parent).hostname;
  } else {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    pr.hostname = host;
  }
  if (s.childrenMax != nullptr) pr.childrenMax = intValue(*s.childrenMax);
  int jid = ++lastIssued;
  if (last.empty()) pr.name += std::to_string(jid);  // an unnamed jail goes by its jid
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
    for (std::string_view ro : readOnlyParams)
      if (n == ro) return fail(EINVAL, std::string(n) + ": cannot be set");
    if (!hasValue(jp[i])) return fail(EINVAL, std::string(n) + ": no value");
  }
  const jailparam* jidParam = find(jp, njp, "jid");
  const setting s{.name = find(jp, njp, "name"),
                  .path = find(jp, njp, "path"),
                  .hostname = find(jp, njp, "host.hostname"),
                  .persist = find(jp, njp, "persist"),
                  .childrenMax = find(jp, njp, "children.max")};
  const jailparam* name = s.name;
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
    return createLocked(s);
  }
  if ((flags & JAIL_UPDATE) == 0) return fail(EEXIST, missing + " already exists");
  // An update may change the host name, children.max and persistence; the
  // rest is fixed.
  if (s.path != nullptr) return fail(EINVAL, "path cannot be changed after creation");
  if (name != nullptr && stringValue(*name) != it->second.name)
    return fail(EINVAL, "name cannot be changed here");
  jid = it->first;
  prison& pr = it->second;
  if (s.hostname != nullptr) pr.hostname = stringValue(*s.hostname);
  if (s.childrenMax != nullptr) pr.childrenMax = intValue(*s.childrenMax);
  if (s.persist != nullptr) {
    pr.persist = intValue(*s.persist) != 0;
    // Nothing runs in it: only children keep it.
    if (!pr.persist && descendantsLocked(jid) == 0) removeLocked(jid);
  }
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
    else if (n == "persist") rc = storeInt(p, pr.persist ? 1 : 0);
    else if (n == "dying") rc = storeInt(p, 0);
    else if (n == "parent") rc = storeInt(p, pr.parent);
    else if (n == "children.max") rc = storeInt(p, pr.childrenMax);
    else if (n == "children.cur") rc = storeInt(p, descendantsLocked(it->first));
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

int jail_getid(const char* name) {
  const std::string n = name;
  std::lock_guard lock(mu);
  if (allDigits(n)) {
    errno = 0;
    long jid = std::strtol(name, nullptr, 10);
    if (errno == 0 && jid <= INT_MAX && prisons.contains(static_cast<int>(jid)))
      return static_cast<int>(jid);
    return fail(ENOENT, "jail " + n + " not found");
  }
  auto it = byNameLocked(n);
  if (it == prisons.end()) return fail(ENOENT, "jail " + quoted(n) + " not found");
  return it->first;
}

char* jail_getname(int jid) {
  std::lock_guard lock(mu);
  auto it = prisons.find(jid);
  if (it == prisons.end()) {
    fail(ENOENT, "jail " + std::to_string(jid) + " not found");
    return nullptr;
  }
  char* out = strdup(it->second.name.c_str());
  if (out == nullptr) fail(ENOMEM, osText(ENOMEM));
  return out;
}

int jail_remove(int jid) {
  std::lock_guard lock(mu);
  if (!prisons.contains(jid)) {
    errno = EINVAL;  // a system call: no text in jail_errmsg
    return -1;
  }
  removeLocked(jid);
  return 0;
}

}  // extern "C"
