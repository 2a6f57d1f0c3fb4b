/* See thread_end.h. */
#include "thread_end.h"

#include <pthread.h>
#include <stddef.h>

#define EXPORTED __attribute__((visibility("default")))

/* Guards what follows. Never held while the hook runs: the hook takes the library's locks, which
 * the library may hold while it asks for a thread's end to be watched. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER; /* no hook under way any more */
static int g_made;
static pthread_key_t g_key;
static void (*g_hook)(void);
static unsigned g_running; /* hooks under way */

/* A thread may get here for a key given back meanwhile (glibc checks the key before it calls
 * this, not after): it then finds no hook, or the hook of the next load, which gives back what
 * the thread holds there, if anything. */
static void ThreadEnds(void* value) {
  (void)value;
  pthread_mutex_lock(&g_lock);
  void (*hook)(void) = g_hook;
  if (hook != NULL) ++g_running;
  pthread_mutex_unlock(&g_lock);
  if (hook == NULL) return;
  hook();
  pthread_mutex_lock(&g_lock);
  if (--g_running == 0) pthread_cond_broadcast(&g_idle);
  pthread_mutex_unlock(&g_lock);
}

EXPORTED int vortaq_watch_thread_end(void (*hook)(void)) {
  int error = 0;
  pthread_mutex_lock(&g_lock);
  if (!g_made) {
    error = pthread_key_create(&g_key, ThreadEnds);
    g_made = error == 0;
  }
  if (g_made) {
    g_hook = hook;
    /* Any value but null has the destructor run. */
    if (pthread_getspecific(g_key) == NULL) error = pthread_setspecific(g_key, &g_key);
  }
  pthread_mutex_unlock(&g_lock);
  return error;
}

EXPORTED void vortaq_stop_watching_thread_ends(void) {
  pthread_mutex_lock(&g_lock);
  g_hook = NULL;
  while (g_running != 0) pthread_cond_wait(&g_idle, &g_lock);
  if (g_made) pthread_key_delete(g_key);
  g_made = 0;
  pthread_mutex_unlock(&g_lock);
}
