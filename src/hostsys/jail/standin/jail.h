/* The libjail interface for hosts without jails. The declarations are those
 * jail(3) lists, with the same types, so code built against this header
 * builds against the system's <jail.h> on FreeBSD (a test holds them to the
 * manual page). Only the emulated build puts this directory on the include
 * path. The functions are implemented by libjail_standin.cc over an
 * in-process jail table (see sys/jail.h).
 *
 * Offered: jail_getid, jail_getname and the jailparam_* functions the jail
 * layer uses. Not offered, so code that needs them fails to build here rather
 * than meet a pretence: jail_setv, jail_getv and jailparam_all.
 *
 * Known parameters: "jid", "lastjid", "parent", "children.max",
 * "children.cur" (integers), "name", "path", "host.hostname" (strings),
 * "persist", "dying" (booleans). "parent", "children.cur" and "dying" are
 * read-only, as is "lastjid", which only selects. Functions report failure
 * as -1 (or NULL) with errno set and the reason in jail_errmsg. Like the
 * system library, jail_errmsg is one buffer for the whole process: a caller
 * on many threads must serialise the call and the read of the text. */
#ifndef QUILLFEN_STANDIN_JAIL_H
#define QUILLFEN_STANDIN_JAIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One named parameter and its value in native form. jail(3) gives callers
 * no members to use: these are this library's own, reached only through the
 * functions below. */
struct jailparam {
  char* jp_name;
  void* jp_value;      /* owned by the record unless jp_raw is set */
  size_t jp_valuelen;
  int jp_type;         /* which kind of value the name takes */
  int jp_raw;          /* the value is the caller's buffer, never freed here */
};

extern char jail_errmsg[];

/* The jid of the jail of that name; a name of digits is read as a jid. */
int jail_getid(const char* name);
/* The name of the jail with that jid, in memory from malloc, or NULL. */
char* jail_getname(int jid);
int jailparam_init(struct jailparam* jp, const char* name);
/* Converts value from its text form ("true"/"false" for booleans). */
int jailparam_import(struct jailparam* jp, const char* value);
/* Uses the caller's buffer as the value without copying it: the buffer must
 * outlive the record, and jailparam_get reads it afresh on every call. */
int jailparam_import_raw(struct jailparam* jp, void* value, size_t valuelen);
/* JAIL_CREATE and/or JAIL_UPDATE; answers the jid. */
int jailparam_set(struct jailparam* jp, unsigned njp, int flags);
/* The parameter with a value ("lastjid", "jid" or "name") selects the jail;
 * the others receive its values. Answers the jid. */
int jailparam_get(struct jailparam* jp, unsigned njp, int flags);
/* The value as text in memory from malloc, for the caller to free. */
char* jailparam_export(struct jailparam* jp);
void jailparam_free(struct jailparam* jp, unsigned njp);

#ifdef __cplusplus
}
#endif

#endif
