// Lock annotations that clang's -Wthread-safety checks: which lock guards a
// field, which a function needs held or must not hold. GCC has no such
// analysis, and there they expand to nothing; the annotated code is the same.
//
// Use them through base/mutex.h's Mutex and MutexLock: the standard mutex of
// the libraries we build with carries no annotations.
#pragma once

#if defined(__clang__)
#define QUILLFEN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLFEN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock, such as Mutex.
#define CAPABILITY(name) QUILLFEN_THREAD_ANNOTATION(capability(name))
// A type whose object holds a lock from construction to destruction.
#define SCOPED_CAPABILITY QUILLFEN_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) QUILLFEN_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) QUILLFEN_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock (exclusively / at least shared).
#define REQUIRES(...) QUILLFEN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILLFEN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it.
#define EXCLUDES(...) QUILLFEN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or gives back the lock (exclusively / shared).
#define ACQUIRE(...) QUILLFEN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILLFEN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLFEN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLFEN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUILLFEN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function answers a reference to the lock named.
#define RETURN_CAPABILITY(x) QUILLFEN_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow this function; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QUILLFEN_THREAD_ANNOTATION(no_thread_safety_analysis)
