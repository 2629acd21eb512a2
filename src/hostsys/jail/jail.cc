// The jail layer over libjail's parameter interface. The same code builds
// against the system library on FreeBSD and against the in-process stand-in
// elsewhere; QUILLFEN_JAIL_BACKEND_NAME says which one was linked.
//
// Names, paths and host names come from remote clients. They travel only as
// parameter values: a name is looked up with the "name" key (never through
// jail_getid, which would take a name made of digits for a jid), and a text
// holding a NUL byte is refused rather than cut short.
//
// Only the calls jail(2) and jail(3) list are used, so a build against the
// stand-in's headers (which declare just those) vouches for the build
// against the system's.
#include "hostsys/jail/jail.h"

#include <sys/param.h>
#include <sys/jail.h>
#include <jail.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/text.h"

namespace quillfen::hostsys::jail {
namespace {

// jail_errmsg is one buffer for the whole process: a call and the read of its
// text must not interleave with another thread's call. The calls are short
// (no I/O beyond the kernel), so one lock for all of them costs little.
std::mutex mu;

// params holds a short list of parameter records and frees them on every path.
class params {
 public:
  params() = default;
  params(const params&) = delete;
  params& operator=(const params&) = delete;
  ~params() { jailparam_free(list_, n_); }

  // add names the next parameter; false when the library refuses the name.
  bool add(const char* name) {
    assert(n_ < std::size(list_));
    if (jailparam_init(&list_[n_], name) != 0) return false;
    n_++;
    return true;
  }
  bool add(const char* name, const std::string& value) {
    return add(name) && jailparam_import(&list_[n_ - 1], value.c_str()) == 0;
  }

  jailparam* data() { return list_; }
  unsigned size() const { return n_; }
  jailparam& operator[](unsigned i) { return list_[i]; }

 private:
  jailparam list_[8] = {};
  unsigned n_ = 0;  // records initialised so far
};

// Every read of a jail asks for these, in this order, after its key.
constexpr const char* recordFields[] = {"name", "path", "host.hostname", "dying"};

bool addRecordFields(params& p) {
  for (const char* f : recordFields)
    if (!p.add(f)) return false;
  return true;
}

// failure builds the error of the libjail call that just failed: its text
// when it left one, else the OS text of errno. Called with mu held, after
// jail_errmsg was cleared before the call.
Error failure(const std::string& what) {
  int err = errno;
  if (jail_errmsg[0] == '\0') return Error::FromErrno("hostsys/jail: " + what, err);
  return Error::New("hostsys/jail: " + what + ": " + jail_errmsg,
                    std::error_code(err, std::generic_category()));
}

Result<std::string> exported(jailparam& p, const std::string& what) {
  char* text = jailparam_export(&p);
  if (text == nullptr) return Fail(failure(what));
  std::string out = text;
  std::free(text);
  return out;
}

// record reads the jail that the last jailparam_get answered from p's record
// fields, which start at first.
Result<Jail> record(params& p, unsigned first, int jid, const std::string& what) {
  std::string values[std::size(recordFields)];
  for (unsigned i = 0; i < std::size(recordFields); i++) {
    auto v = exported(p[first + i], what);
    if (!v) return Fail(v.error());
    values[i] = *v;
  }
  Jail j;
  j.JID = jid;
  j.Meta.ID = std::to_string(jid);
  j.Meta.Name = values[0];
  j.Path = values[1];
  j.Hostname = values[2];
  j.Status = values[3] == "true" || values[3] == "1" ? "dying" : "active";
  return j;
}

Result<int64_t> exportedInt(jailparam& p, std::string_view param, const std::string& what) {
  auto text = exported(p, what);
  if (!text) return Fail(text.error());
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size())
    return Fail("hostsys/jail: " + what + ": " + std::string(param) + " is not a number: " + Quote(*text));
  return v;
}

// familyLocked reads the children of the jail `name`; one that does not
// Exist when there is no such jail. Called with mu held.
Result<Family> familyLocked(const std::string& name, const std::string& what) {
  jail_errmsg[0] = '\0';
  params p;
  if (!p.add("name", name) || !p.add("children.cur") || !p.add("children.max"))
    return Fail(failure(what));
  int jid = jailparam_get(p.data(), p.size(), 0);
  if (jid < 0) {
    if (errno == ENOENT) return Family{};
    return Fail(failure(what));
  }
  auto cur = exportedInt(p[1], "children.cur", what);
  if (!cur) return Fail(cur.error());
  auto max = exportedInt(p[2], "children.max", what);
  if (!max) return Fail(max.error());
  return Family{.JID = jid, .ChildrenCur = *cur, .ChildrenMax = *max};
}

// makeParentLocked creates the parent of a rule as an operator would by hand.
// Another creator may win the race to it; that parent is as good. Called
// with mu held.
Result<void> makeParentLocked(const ParentRule& rule, const std::string& what) {
  const std::string step = what + ": make parent jail " + Quote(rule.Name);
  jail_errmsg[0] = '\0';
  params p;
  if (!p.add("name", rule.Name) || !p.add("path", "/") || !p.add("persist", "true") ||
      !p.add("children.max", std::to_string(rule.ChildrenMax)))
    return Fail(failure(step));
  int jid = jailparam_set(p.data(), p.size(), JAIL_CREATE);
  if (jid < 0) {
    if (errno == EEXIST) return {};
    return Fail(failure(step));
  }
  Log("hostsys/jail: made parent jail " + Quote(rule.Name) + " (jid " + std::to_string(jid) +
      ", children.max " + std::to_string(rule.ChildrenMax) + ") to " + what);
  return {};
}

// ensureParentLocked holds a create to its rule: the parent exists (made
// now when missing and the rule allows it) and has room for one more child.
Result<void> ensureParentLocked(const ParentRule& rule, const std::string& what) {
  auto family = familyLocked(rule.Name, what);
  if (!family) return Fail(family.error());
  if (!family->Exists()) {
    if (!rule.CreateMissing)
      return Fail(Error::Wrap("hostsys/jail: " + what + ": parent jail " + Quote(rule.Name) +
                                  " does not exist; make it by hand: " + ParentCommand(rule),
                              ErrParentMissing));
    if (auto made = makeParentLocked(rule, what); !made) return Fail(made.error());
    family = familyLocked(rule.Name, what);
    if (!family) return Fail(family.error());
    if (!family->Exists())  // removed again between the two calls
      return Fail("hostsys/jail: " + what + ": parent jail " + Quote(rule.Name) +
                  " went away as it was made");
  }
  const Family& f = *family;
  if (f.ChildrenCur < f.ChildrenMax) return {};
  const int64_t more = std::max<int64_t>(f.ChildrenMax * 2, rule.ChildrenMax);
  return Fail(Error::Wrap("hostsys/jail: " + what + ": parent jail " + Quote(rule.Name) +
                              " is full: children.cur " + std::to_string(f.ChildrenCur) +
                              " of children.max " + std::to_string(f.ChildrenMax) +
                              "; raise it by hand: jail -m name=" + rule.Name +
                              " children.max=" + std::to_string(more),
                          ErrParentFull));
}

Result<void> refuseNUL(const std::string& what, std::string_view field, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return Fail("hostsys/jail: " + what + ": " + std::string(field) + " contains a NUL byte");
}

}  // namespace

Result<std::vector<Jail>> List() {
  const std::string what = "list";
  std::lock_guard lock(mu);
  jail_errmsg[0] = '\0';
  params p;
  int lastjid = 0;  // read afresh by every jailparam_get
  if (!p.add("lastjid") || jailparam_import_raw(&p[0], &lastjid, sizeof lastjid) != 0 ||
      !addRecordFields(p))
    return Fail(failure(what));
  std::vector<Jail> jails;
  for (;;) {
    jail_errmsg[0] = '\0';
    int jid = jailparam_get(p.data(), p.size(), JAIL_DYING);
    if (jid < 0) {
      if (errno == ENOENT) break;  // no jail after lastjid
      return Fail(failure(what));
    }
    auto j = record(p, 1, jid, what);
    if (!j) return Fail(j.error());
    jails.push_back(std::move(*j));
    lastjid = jid;
  }
  return jails;
}

Result<Jail> Create(const CreateSpec& spec) {
  const std::string what = "create " + Quote(spec.Name);
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"name", spec.Name},
                              {"path", spec.Path},
                              {"host name", spec.Hostname}}) {
    if (auto r = refuseNUL(what, field, value); !r) return Fail(r.error());
  }
  if (spec.Parent) {
    if (auto r = refuseNUL(what, "parent name", spec.Parent->Name); !r) return Fail(r.error());
  }
  std::lock_guard lock(mu);
  if (spec.Parent) {
    if (auto r = ensureParentLocked(*spec.Parent, what); !r) return Fail(r.error());
  }
  jail_errmsg[0] = '\0';
  int jid = -1;
  {
    params p;
    // A jail without "persist" is left at the kernel's default, which refuses it
    // (nothing attaches to a jail made here).
    if (!p.add("name", spec.Name) || !p.add("path", spec.Path) ||
        (!spec.Hostname.empty() && !p.add("host.hostname", spec.Hostname)) ||
        (spec.Persist && !p.add("persist", "true")))
      return Fail(failure(what));
    jid = jailparam_set(p.data(), p.size(), JAIL_CREATE);
    if (jid < 0) return Fail(failure(what));
  }
  // Answer the jail as the kernel keeps it (resolved path, inherited host name).
  params p;
  if (!p.add("jid", std::to_string(jid)) || !addRecordFields(p)) return Fail(failure(what));
  jail_errmsg[0] = '\0';
  if (jailparam_get(p.data(), p.size(), 0) < 0) return Fail(failure(what));
  return record(p, 1, jid, what);
}

Result<void> Stop(std::string_view name) {
  const std::string what = "stop " + Quote(name);
  if (auto r = refuseNUL(what, "name", name); !r) return Fail(r.error());
  std::lock_guard lock(mu);
  jail_errmsg[0] = '\0';
  params p;
  if (!p.add("name", std::string(name))) return Fail(failure(what));
  int jid = jailparam_get(p.data(), p.size(), 0);
  if (jid < 0) return Fail(failure(what));
  jail_errmsg[0] = '\0';
  if (jail_remove(jid) != 0) return Fail(failure(what + ": remove jail " + std::to_string(jid)));
  return {};
}

Result<Family> FamilyOf(std::string_view name) {
  const std::string what = "look up " + Quote(name);
  if (auto r = refuseNUL(what, "name", name); !r) return Fail(r.error());
  std::lock_guard lock(mu);
  return familyLocked(std::string(name), what);
}

std::string_view Backend() { return QUILLFEN_JAIL_BACKEND_NAME; }

}  // namespace quillfen::hostsys::jail
