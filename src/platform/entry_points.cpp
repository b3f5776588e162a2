/*
 * Finds the platform's audio functions on first use and serves the same table to later callers
 * until it is forgotten or a test swaps the loader.
 */
#include "platform/xaudio2.h"

#include "platform/library_hold.h"

namespace brellow::platform {
namespace {

EntryPointLoader g_loader = nullptr;  // null: the back end's own
AudioEntryPoints g_found;
bool g_haveFound = false;

}  // namespace

HRESULT FindAudioEntryPoints(const AudioEntryPoints*& out) {
    out = nullptr;
    if (!g_haveFound) {
        AudioEntryPoints found;
        const HRESULT hr = g_loader ? g_loader(found) : LoadPlatformEntryPoints(found);
        // A failure is not kept: `out` stays null and the next call runs the loader again.
        if (FAILED(hr)) return hr;
        if (!found.create && !found.createWithVersionInfo) return E_FAIL;
        g_found = found;
        g_haveFound = true;
    }
    out = &g_found;
    return S_OK;
}

const char* SourceFormatRefusal(const WAVEFORMATEX* format) {
    const AudioEntryPoints* entry = nullptr;
    // Null also covers a failed lookup, so it does not prove the format playable.
    if (FAILED(FindAudioEntryPoints(entry)) || !entry->sourceFormatRefusal) return nullptr;
    return entry->sourceFormatRefusal(format);
}

void ForgetAudioEntryPoints() noexcept {
    // Pointers handed out earlier still lead here and now see an emptied table.
    g_found = AudioEntryPoints{};
    g_haveFound = false;
}

namespace testing {

void SetEntryPointLoader(EntryPointLoader loader) {
    g_loader = loader;
    // Without this reset, a table already found would keep hiding the new loader.
    g_found = AudioEntryPoints{};
    g_haveFound = false;
}

}  // namespace testing
}  // namespace brellow::platform
