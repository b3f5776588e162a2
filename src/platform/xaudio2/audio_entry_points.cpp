// Finds XAudio2 2.9 in the system directory at run time. Nothing here is imported
// at load time, so the DLL still loads on a system without XAudio2 and the engine
// can report the missing library instead.
#include "platform/xaudio2.h"

#include <audioclient.h>
#include "platform/library_hold.h"

#include <mmdeviceapi.h>

namespace brellow::platform {
namespace {

HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    // FARPROC has no parameters; going through void* keeps -Wcast-function-type quiet.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Some XAudio2 implementations crash in CreateMasteringVoice when the system has no
// output device instead of reporting it, so ask the device enumerator first. Wine's also
// crashes on its audio thread when the device is listed but its stream cannot start (the
// sound server died: the list is kept from before), so the default device is asked to
// start a stream too. "Not found" and a stream that cannot start are no device for now
// (the engine stays silent and tries again later); anything else leaves the decision to
// CreateMasteringVoice.
HRESULT ProbeDefaultRenderEndpoint() {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || !enumerator) return S_OK;
    IMMDevice* device = nullptr;
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    enumerator->Release();
    if (hr == kNoDevice) return kNoDevice;
    if (FAILED(hr) || !device) return S_OK;

    IAudioClient* client = nullptr;
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                          reinterpret_cast<void**>(&client));
    device->Release();
    if (FAILED(hr) || !client) return S_OK;
    WAVEFORMATEX* mix = nullptr;
    hr = client->GetMixFormat(&mix);
    if (SUCCEEDED(hr) && mix) {
        constexpr REFERENCE_TIME kBuffer = 200000;  // 20 ms, in 100 ns units
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBuffer, 0, mix, nullptr);
        CoTaskMemFree(mix);
    }
    client->Release();
    // A device another program holds is CreateMasteringVoice's to report.
    return SUCCEEDED(hr) || hr == AUDCLNT_E_DEVICE_IN_USE ? S_OK : kNoDevice;
}

}  // namespace

void ThreadDoneWithPlatform() noexcept {}

HRESULT LoadPlatformEntryPoints(AudioEntryPoints& out) {
    HMODULE module = LoadLibraryExW(L"xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return LastErrorResult();

    AudioEntryPoints found;
    found.createWithVersionInfo =
        Lookup<XAudio2CreateWithVersionInfoFn>(module, "XAudio2CreateWithVersionInfo");
    if (!found.createWithVersionInfo) found.create = Lookup<XAudio2CreateFn>(module, "XAudio2Create");
    HRESULT hr = S_OK;
    if (!found.createWithVersionInfo && !found.create) hr = LastErrorResult();
    if (SUCCEEDED(hr)) {
        found.x3dAudioInitialize = Lookup<X3DAudioInitializeFn>(module, "X3DAudioInitialize");
        if (!found.x3dAudioInitialize) hr = LastErrorResult();
    }
    if (FAILED(hr)) {
        // Nothing is kept from a failed lookup, so the module's reference goes too;
        // the next engine loads it again.
        FreeLibrary(module);
        return hr;
    }
    found.probeOutputDevice = &ProbeDefaultRenderEndpoint;
    found.voiceThreadAllowed = false;
    HoldLibraryLoaded();
    out = found;
    return S_OK;
}

}  // namespace brellow::platform
