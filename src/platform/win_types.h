// Windows-shaped base types for systems without the Windows headers.
// On a Windows build the toolchain's own headers provide all of this; this file
// is only included elsewhere. Everything is byte-packed and little-endian.
#pragma once

#if defined(_WIN32)
#error "win_types.h is for systems without the Windows headers"
#endif

#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wave records are read in place and assume a little-endian host");

// Fixed-width types keep the Windows sizes: `long` is 64 bits on many 64-bit POSIX systems and
// would change the layout of the records below.
typedef int32_t HRESULT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uint32_t ULONG;
typedef int32_t BOOL;
// wchar_t is commonly 4 bytes outside Windows, so char16_t keeps the 2-byte UTF-16 unit.
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Only the sign decides, so S_FALSE (1) counts as success.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
// The failure codes have the top bit set, so the cast to a signed 32-bit type makes them negative.
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)

// Win32 error codes the library produces or maps operating-system errors onto.
#define ERROR_SUCCESS 0UL
#define ERROR_FILE_NOT_FOUND 2UL
#define ERROR_PATH_NOT_FOUND 3UL
#define ERROR_TOO_MANY_OPEN_FILES 4UL
#define ERROR_ACCESS_DENIED 5UL
#define ERROR_INVALID_HANDLE 6UL
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#define ERROR_INVALID_DATA 13UL
#define ERROR_OUTOFMEMORY 14UL
#define ERROR_SHARING_VIOLATION 32UL
#define ERROR_HANDLE_EOF 38UL
#define ERROR_NOT_SUPPORTED 50UL
#define ERROR_INVALID_PARAMETER 87UL
#define ERROR_INVALID_NAME 123UL
#define ERROR_MOD_NOT_FOUND 126UL
#define ERROR_PROC_NOT_FOUND 127UL
#define ERROR_FILENAME_EXCED_RANGE 206UL
#define ERROR_DIRECTORY 267UL
#define ERROR_CANT_RESOLVE_FILENAME 1921UL
#define ERROR_NOT_FOUND 1168UL
#define ERROR_READ_FAULT 30UL
#define ERROR_GEN_FAILURE 31UL

// Zero stays S_OK, and a value that is already a failing HRESULT passes through unchanged.
// Otherwise the low 16 bits are kept: ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
constexpr HRESULT HRESULT_FROM_WIN32(unsigned long x) {
    return static_cast<HRESULT>(x) <= 0
               ? static_cast<HRESULT>(x)
               : static_cast<HRESULT>((x & 0x0000FFFFu) | 0x80070000u);
}

#pragma pack(push, 1)

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_ADPCM 2
#define WAVE_FORMAT_IEEE_FLOAT 3
// On POSIX the xWMA decoder chooses between WMA v2 and WMA Pro by comparing the tag with
// WAVE_FORMAT_WMAUDIO3.
#define WAVE_FORMAT_WMAUDIO2 0x0161
#define WAVE_FORMAT_WMAUDIO3 0x0162
#define WAVE_FORMAT_XMA2 0x0166
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// The fields add up to 18 bytes. Without the packing the compiler would round the size up to 20,
// and whatever follows the header would be read two bytes late.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // Counts the bytes that follow this header: 32 for the full ADPCM record, 22 for the
    // extensible one.
    WORD cbSize;
};

struct ADPCMCOEFSET {
    int16_t iCoef1;
    int16_t iCoef2;
};

// The trailing array holds the seven standard pairs; a record with them is 50 bytes.
struct ADPCMWAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wSamplesPerBlock;
    WORD wNumCoef;
    ADPCMCOEFSET aCoef[7];
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    // The three names share one 2-byte field, which keeps the record at 18 + 2 + 4 + 16 = 40
    // bytes.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};

#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(ADPCMWAVEFORMAT) == 50);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
// An alignment of 1 lets a record be read at any byte offset in a loaded file.
static_assert(alignof(WAVEFORMATEX) == 1 && alignof(WAVEFORMATEXTENSIBLE) == 1);

// One bit per speaker, combined with OR: front left and right give 0x3.
#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
#define SPEAKER_FRONT_LEFT_OF_CENTER 0x40
#define SPEAKER_FRONT_RIGHT_OF_CENTER 0x80
#define SPEAKER_BACK_CENTER 0x100

// Event and COM-apartment constants used by the engine and the exports.
#define SYNCHRONIZE 0x00100000UL
#define EVENT_MODIFY_STATE 0x0002UL
#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 0UL
#define WAIT_TIMEOUT 258UL
#define COINIT_MULTITHREADED 0x0
