/* The libjail interface as jail(3) documents it, for hosts without jails.
 * Only the emulated build puts this directory on the include path; on FreeBSD
 * the system's own <jail.h> is used instead. The functions are implemented by
 * libjail_standin.cc over an in-process jail table (see sys/jail.h).
 *
 * Known parameters: "jid", "lastjid" (integers), "name", "path",
 * "host.hostname" (strings), "persist", "dying" (booleans). Functions report
 * failure as -1 (or NULL) with errno set and the reason in jail_errmsg. Like
 * the system library, jail_errmsg is one buffer for the whole process: a
 * caller on many threads must serialise the call and the read of the text. */
#ifndef QUILLFEN_STANDIN_JAIL_H
#define QUILLFEN_STANDIN_JAIL_H

#include <stddef.h>

#define JAIL_ERRMSGLEN 1024

#ifdef __cplusplus
extern "C" {
#endif

/* One named parameter and its value in native form. The fields are private
 * to the library; callers go through the functions below. */
struct jailparam {
  char* jp_name;
  void* jp_value;      /* owned by the record unless jp_raw is set */
  size_t jp_valuelen;
  int jp_type;         /* which kind of value the name takes */
  int jp_raw;          /* the value is the caller's buffer, never freed here */
};

extern char jail_errmsg[];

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
