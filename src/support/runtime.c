/* Whether the interpreter is finalizing, and on which thread.
 *
 * The interpreter keeps both in its runtime state, whose layout only its
 * internal headers give; they compile as C only (their atomics are C11's),
 * so this one C source of the layer reads them, for the C++ code's one
 * helper (`interpreter_ending_this_thread`, compat.h).  Each module links its
 * own copy, hidden in it.
 *
 * A module built on one patch release may run on another of the same minor
 * version (a distribution updates its Python under an installed
 * environment), and the runtime state's layout is the build's only in part:
 *
 *   _finalizing      the finalizing thread's state, null until the runtime
 *                    finalizes.  Early in the runtime state, after five
 *                    ints on 3.11 and 3.12 (whose head 3.12 keeps for tools
 *                    that read a process from outside), after the debug
 *                    offsets on 3.13, which give its offset at run time.
 *   _finalizing_id   the finalizing thread's identity (3.12.1 on; 3.11 and
 *                    3.12.0 have no such field).  On 3.12 it lies after the
 *                    runtime's static objects, whose size a patch release
 *                    changes when it adds an interned string; on 3.13 right
 *                    after `_finalizing`, which is after the debug offsets,
 *                    whose size the interpreter gives at run time only.
 *   PyThreadState.thread_id   (3.11, 3.12.0) the public thread state's,
 *                    whose layout does not change within a minor version.
 *
 * So what is read is chosen once, as the module is loaded, before any of
 * its code runs (`choose`), in one of three ways:
 *
 *   build        the running interpreter is the very release the module was
 *                built on (`Py_Version` equals the build's PY_VERSION_HEX):
 *                both fields where the build has them.
 *   interpreter  another release: `_finalizing` where the interpreter puts
 *                it, the build's place once the neighbouring fields hold
 *                what the interpreter's own functions give (3.11, 3.12), or
 *                the offset from the debug offsets (3.13); the finalizing
 *                thread is the one whose thread state `_finalizing` is,
 *                compared as a pointer with the thread's own
 *                (`PyGILState_GetThisThreadState`), as the interpreter's
 *                own check of a thread that must exit first compares it.
 *                A thread that has no state of its own any more (the very
 *                end of finalizing) is taken for the finalizing one when it
 *                is the process's first thread.
 *   calls        the runtime state's head is not found where it should be:
 *                the interpreter's exported `Py_IsFinalizing` (3.13;
 *                `_Py_IsFinalizing` before), asked at every check, and the
 *                process's first thread taken for the finalizing one.
 *
 * In the first two ways a check costs the same while the interpreter is not
 * finalizing: one load of the word that `korvel_runtime_finalizing` points
 * to and a branch that is not taken.  In the third, which no release has
 * needed, that word is never null, and every check asks the interpreter.
 *
 * Test hook, for the test suite only: the environment variable
 * KORVEL_TEST_RUNTIME_FALLBACK, read as each module is loaded, makes the
 * choice as if the module were built on the next patch release
 * (`release`), or that and as if the head were not found (`layout`).
 */
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include "internal/pycore_runtime.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#else
#include <pthread.h>
#endif

#define HIDDEN __attribute__((visibility("hidden")))

enum way { BY_BUILD, BY_INTERPRETER, BY_CALLS };
static enum way chosen = BY_BUILD;
/* The release the module is taken to be built on: its own, but for the
 * test hook. */
static unsigned long built = PY_VERSION_HEX;

/* A word that is never null: the `calls` way's, so that every check asks. */
static const void *const never_null = &never_null;

/* The word that is non-null once the runtime finalizes; the build's until
 * `choose` has run. */
HIDDEN void *korvel_runtime_finalizing = &_PyRuntime._finalizing;

/* Whether this thread is the process's first one, which runs the program
 * and finalizes the interpreter unless it is embedded elsewhere; after a
 * fork, the thread that forked. */
static int first_thread(void) {
#if defined(__linux__)
    return syscall(SYS_gettid) == getpid();
#else
    return pthread_main_np() != 0;
#endif
}

/* Where the running interpreter keeps `_finalizing`, or null when its
 * runtime state's head is not found as the build has it or as the
 * interpreter describes it. */
static void *found_finalizing(void) {
#if PY_VERSION_HEX >= 0x030D0000
    const _Py_DebugOffsets *given = &_PyRuntime.debug_offsets;
    char *base = (char *)&_PyRuntime;
    if (memcmp(given->cookie, _Py_Debug_Cookie, sizeof given->cookie) != 0 || given->version != Py_Version ||
        given->free_threaded)
        return NULL;
    uint64_t size = given->runtime_state.size, finalizing = given->runtime_state.finalizing,
             head = given->runtime_state.interpreters_head;
    if (finalizing + sizeof(void *) > size || head + sizeof(void *) > size ||
        *(PyInterpreterState **)(base + head) != PyInterpreterState_Head())
        return NULL;
    return base + finalizing;
#else
    /* The two fields right after `_finalizing`; a field added or taken out
     * before them moves one onto the other, or onto the mutex. */
    if (_PyRuntime.interpreters.head != PyInterpreterState_Head() ||
        _PyRuntime.interpreters.main != PyInterpreterState_Main())
        return NULL;
    return &_PyRuntime._finalizing;
#endif
}

__attribute__((constructor(101))) static void choose(void) {
    const char *hook = getenv("KORVEL_TEST_RUNTIME_FALLBACK");
    int release = hook && (strcmp(hook, "release") == 0 || strcmp(hook, "layout") == 0);
    int layout = hook && strcmp(hook, "layout") == 0;
    if (release) built += 0x100;

    if (Py_Version == built) return;
    void *finalizing = layout ? NULL : found_finalizing();
    if (finalizing) {
        chosen = BY_INTERPRETER;
        korvel_runtime_finalizing = finalizing;
    } else {
        chosen = BY_CALLS;
        korvel_runtime_finalizing = (void *)&never_null;
    }
}

/* Whether the thread that finalizes the runtime is another than this one;
 * asked once `korvel_runtime_finalizing` points at a non-null word, without
 * the GIL.  It reads the word again rather than being handed it: a caller
 * that hands nothing to a call on its cold path keeps its own arguments
 * where they came, at no cost on its hot path. */
HIDDEN int korvel_runtime_ending_elsewhere(void) {
    void *finalizing = __atomic_load_n((void **)korvel_runtime_finalizing, __ATOMIC_RELAXED);
    switch (chosen) {
    case BY_BUILD: {
#if PY_VERSION_HEX >= 0x030C0100
        (void)finalizing;
        unsigned long id = _PyRuntimeState_GetFinalizingID(&_PyRuntime);
#else
        /* Before 3.12.1 the runtime keeps the finalizing thread's state
         * only.  That thread frees it at the very end of finalizing, when
         * nothing of ours runs there any more; a thread ended after that
         * reads the freed state, whose memory the process keeps: by then
         * it only exits. */
        unsigned long id = ((PyThreadState *)finalizing)->thread_id;
#endif
        return id != PyThread_get_thread_ident();
    }
    case BY_INTERPRETER: {
        PyThreadState *own = PyGILState_GetThisThreadState();
        return own ? own != finalizing : !first_thread();
    }
    default:
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() && !first_thread();
#else
        return _Py_IsFinalizing() && !first_thread();
#endif
    }
}

/* For the tests, which ask each module's copy through ctypes (exported, so
 * that no module holds anything for them): the way chosen, by name, and the
 * release the module was taken to be built on, as `Py_Version` gives one. */
__attribute__((visibility("default"))) const char *korvel_runtime_way(void) {
    return chosen == BY_BUILD ? "build" : chosen == BY_INTERPRETER ? "interpreter" : "calls";
}

__attribute__((visibility("default"))) unsigned long korvel_runtime_built_for(void) { return built; }
