// Windows names the system's code uses that <sql.h>, <sqlext.h> and <odbcinst.h> lack.
// Include this after those headers. It never redefines what they define (HWND, DWORD,
// WORD, BOOL, LPSTR ...) and avoids ULONG and SLONG, which are 64-bit there.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>

#include <cstddef>
#include <cstdint>

#ifndef VELM_WINTYPES_LONG
#define VELM_WINTYPES_LONG
typedef int32_t LONG;
typedef uint32_t ULONG32;
#endif

#ifndef VELM_WINTYPES_HANDLE
#define VELM_WINTYPES_HANDLE
typedef void* HANDLE;
typedef HINSTANCE HMODULE;
#endif

#ifndef VELM_WINTYPES_MESSAGE
#define VELM_WINTYPES_MESSAGE
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
#endif

#ifndef VELM_WINTYPES_COM
#define VELM_WINTYPES_COM
typedef int32_t HRESULT;
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

// Reasons the library entry point is called with.
#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif
