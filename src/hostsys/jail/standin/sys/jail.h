/* The kernel side of the jail interface as jail(2) documents it: the flags
 * of jail_set and jail_get, and jail_remove, declared with the manual page's
 * types. In the emulated build the "kernel" is an in-process table: jids
 * count from 1 and are never reused while the process lives, and a jail
 * lasts until it is removed or loses persistence.
 *
 * Hierarchy is kept as jail(8) describes it under "Hierarchical Jails": a
 * name with dots names a child of the jail named by the part before the last
 * dot, which must exist; from the host every jail is seen by its full dotted
 * name; removing a jail removes its children. Every call here comes from the
 * host (nothing can attach to a jail of the table), so the children.max of a
 * jail, which bounds the jails made from inside it, never refuses a create.
 *
 * Not offered: jail, jail_attach, jail_get and jail_set (no process can
 * enter the table, and the jail layer reaches the table through libjail). */
#ifndef QUILLFEN_STANDIN_SYS_JAIL_H
#define QUILLFEN_STANDIN_SYS_JAIL_H

#define JAIL_CREATE 0x01 /* make a new jail */
#define JAIL_UPDATE 0x02 /* change an existing jail */
#define JAIL_DYING 0x08  /* also see jails on their way out */

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the jail and every jail under it; -1 with errno EINVAL when no
 * jail has that jid. */
int jail_remove(int jid);

#ifdef __cplusplus
}
#endif

#endif
