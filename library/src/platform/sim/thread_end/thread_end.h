/* The end of threads, watched for libvortaq.so from libvortaq_thread_end.so, a module of its
 * own that is never unloaded.
 *
 * The library gives back what an ending thread holds from a thread key's destructor. glibc calls
 * a key's destructor without regard to a pthread_key_delete made meanwhile in another thread, and
 * nothing keeps the module of that destructor loaded while it runs: had the destructor been the
 * library's own, a thread ending while the library is unloaded (dlclose) could run code of a
 * module being torn down, or no longer mapped. Here the key and its destructor live in a module
 * linked with -z nodelete, and the destructor calls the library's hook only while the library
 * lets it: the unload waits for the hooks under way, and no hook starts once it has begun.
 *
 * A thread_local object's destructor would keep the library loaded too (glibc counts them for
 * the module), but for as long as any thread that holds one lives, not only while it runs: a
 * dlclose by a thread that used a CyUSB board, or while such a thread lives, would leave the
 * library loaded, its threads running and its boards bound, and the next load would get it back
 * as it was instead of a new one. */
#ifndef VORTAQ_THREAD_END_H
#define VORTAQ_THREAD_END_H

#ifdef __cplusplus
extern "C" {
#endif

/* Has `hook` run on the calling thread when it ends (from the key's destructor), once, however
 * often it is asked. One hook at a time: the last one asked for is the one that runs. The hook
 * must not throw. The key is made at the first call after a load or since the last stop. 0, or
 * the error of pthread_key_create or pthread_setspecific. */
int vortaq_watch_thread_end(void (*hook)(void));

/* Lets go of the hook and the key at the unload: waits for the hooks under way to return, and
 * from then on no hook runs, whichever thread ends. */
void vortaq_stop_watching_thread_ends(void);

#ifdef __cplusplus
}
#endif

#endif
