/* The kernel side of the jail interface as jail(2) documents it: the flags
 * of jail_set and jail_get, and jail_remove. In the emulated build the
 * "kernel" is an in-process table: jids count from 1 and are never reused
 * while the process lives, names are unique, and a jail lasts until it is
 * removed or loses persistence. */
#ifndef QUILLFEN_STANDIN_SYS_JAIL_H
#define QUILLFEN_STANDIN_SYS_JAIL_H

#define JAIL_CREATE 0x01 /* make a new jail */
#define JAIL_UPDATE 0x02 /* change an existing jail */
#define JAIL_DYING 0x08  /* also see jails on their way out */

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the jail; -1 with errno EINVAL when no jail has that jid. */
int jail_remove(int jid);

#ifdef __cplusplus
}
#endif

#endif
