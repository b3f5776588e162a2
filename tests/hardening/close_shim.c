/* Preloaded into a host: makes the output's close slow on request and counts the FAudio
 * objects alive, forwarding every call to the real function. The host reaches the
 * controls by dlsym(RTLD_DEFAULT, ...). FAudio and SDL are found already loaded (the
 * library links them), so RTLD_NEXT, which misses libraries loaded RTLD_LOCAL, is not used. */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static atomic_int live_faudio;
static atomic_int slow_next_close_ms;

/* The next close of an output device takes at least this long. */
void close_shim_slow_next_close(int ms) { atomic_store(&slow_next_close_ms, ms); }
/* FAudio objects made and not yet released for good. */
int close_shim_live_faudio(void) { return atomic_load(&live_faudio); }

static void *real(const char *library, const char *name) {
    void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    void *symbol = handle ? dlsym(handle, name) : NULL;
    if (!symbol) {
        fprintf(stderr, "close_shim: %s not found in %s\n", name, library);
        abort();
    }
    return symbol;
}

uint32_t FAudioCreate(void **out, uint32_t flags, uint32_t processor) {
    typedef uint32_t (*Fn)(void **, uint32_t, uint32_t);
    static Fn fn;
    if (!fn) fn = (Fn)real("libFAudio.so.0", "FAudioCreate");
    const uint32_t result = fn(out, flags, processor);
    if (result == 0) atomic_fetch_add(&live_faudio, 1);
    return result;
}

uint32_t FAudio_Release(void *audio) {
    typedef uint32_t (*Fn)(void *);
    static Fn fn;
    if (!fn) fn = (Fn)real("libFAudio.so.0", "FAudio_Release");
    const uint32_t left = fn(audio);
    if (left == 0) atomic_fetch_sub(&live_faudio, 1);
    return left;
}

void SDL_CloseAudioDevice(uint32_t device) {
    typedef void (*Fn)(uint32_t);
    static Fn fn;
    if (!fn) fn = (Fn)real("libSDL2-2.0.so.0", "SDL_CloseAudioDevice");
    const int ms = atomic_exchange(&slow_next_close_ms, 0);
    if (ms > 0) {
        const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    fn(device);
}
